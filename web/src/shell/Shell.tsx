import { PanelLeftClose, PanelLeftOpen, Settings, X, BookOpen, NotebookPen, Orbit, MessagesSquare } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";
import {
  getModel as getTabModel,
  lastChangeCause,
  openNoteTab,
  openWorkspaceSchemaTab,
  setModel as setTabModel,
  subscribe as subscribeTabs,
} from "../editor/tabStore";
import { activeTabChange, activeTabFacts } from "../editor/tabs";
import { Tab, TabList, TabPanel, Tabs } from "react-aria-components";
import type { Locale } from "../i18n/catalog";
import { useI18n } from "../i18n/I18nProvider";
import { exposeShellForAutomation } from "../ipc";
import { errorText } from "../ipc/errors";
import { invoke } from "../ipc/invoke";
import { isInShell } from "../ipc/shell";
import type { ShellPreferences } from "../ipc/storage";
import { footerMetrics } from "./footerModel";
import { prepareToLeave, registerPendingWork } from "./leaveGuard";
import { fontScaleShortcut, historyShortcut, isMacPlatform, isTextField, nextFontScale } from "./keyboard";
import * as nav from "./navigation";
import { ScreenView, SidebarView } from "./registry";
import { SCREENS, TABS, type TabId } from "./screens";
import type { DataSourceSummary, DialogueSession, EditorFooterReport, SavedNoteSummary, ShellServices, ShellView, Toast, ToastTone } from "./services";
import { useBackgroundActivity } from "./useBackgroundActivity";
import { useWorkspaceRootImportPrompt } from "../firstrun/useWorkspaceRootImportPrompt";
import { SetupWizard } from "../firstrun/SetupWizard";
import { useAlertDialog } from "./AlertDialog";
import { StartupGuide } from "../firstrun/StartupGuide";
import { completeSetup, type ProviderPart, type SetupChoice } from "../firstrun/setupWizard";
import { loadSettings, saveSettings } from "../settings/client";
import { updateChecker } from "../firstrun/updaterStore";
import { leaveQuestionShown, takeRestartedMark, tellRecoveryTexts } from "../ipc/shellOperations";

export const TOAST_LIFETIME_MS = 10_000;

// End-to-end tests stand in for an editor that cannot save its text.
function holdUnsavedWork(count: number): () => void {
  return registerPendingWork({ flush: () => Promise.resolve(), unsavedCount: () => count });
}

const TAB_ICONS: Record<TabId, ReactNode> = {
  notes: <NotebookPen aria-hidden size={16} />,
  wiki: <BookOpen aria-hidden size={16} />,
  core: <Orbit aria-hidden size={16} />,
  dialogue: <MessagesSquare aria-hidden size={16} />,
};

interface ShellProps {
  preferences: ShellPreferences;
  updatePreferences: (change: Partial<ShellPreferences>) => void;
}

// The whole-window frame of the interface: sidebar with its four tabs, the
// stage with one screen, the status footer and the toasts.
export function Shell({ preferences, updatePreferences }: ShellProps) {
  const { t, locale, setLocale } = useI18n();
  const [navigation, setNavigation] = useState(() => nav.initialNavigation());
  const navigationRef = useRef(navigation);
  const changeNavigation = useCallback((change: (navigation: nav.Navigation) => nav.Navigation) => {
    navigationRef.current = change(navigationRef.current);
    setNavigation(navigationRef.current);
  }, []);
  const [sidebarCollapsed, setSidebarCollapsed] = useState(false);
  const [toasts, setToasts] = useState<Toast[]>([]);
  const nextToastId = useRef(1);
  const [refreshKeys, setRefreshKeys] = useState({ notes: 0, wikiIndex: 0, dialogue: 0 });
  const bump = useCallback((key: keyof typeof refreshKeys) => {
    setRefreshKeys((keys) => ({ ...keys, [key]: keys[key] + 1 }));
  }, []);
  const sessions = useRef(new Map<string, DialogueSession>());
  const [savedNote, setSavedNote] = useState<SavedNoteSummary | null>(null);
  const [editorReport, setEditorReport] = useState<EditorFooterReport | null>(null);
  const [workspaceRoot, setWorkspaceRoot] = useState("");
  const [workspace, setWorkspace] = useState<"checking" | "outside-shell" | "connected" | "failed">(() => (isInShell() ? "checking" : "outside-shell"));

  const pushToast = useCallback((title: string, message: string, tone: ToastTone = "info") => {
    const id = nextToastId.current++;
    setToasts((list) => [...list, { id, title, message, tone }]);
  }, []);
  const dismissToast = useCallback((id: number) => setToasts((list) => list.filter((toast) => toast.id !== id)), []);

  // Setup writes the choice into the backend settings, then the preferences;
  // a failure keeps the wizard open with the reason.
  const finishSetup = useCallback(
    async (choice: SetupChoice, provider: ProviderPart | null): Promise<string | null> => {
      try {
        const done = await completeSetup(choice, provider, loadSettings, saveSettings);
        updatePreferences({ ...done, setupCompleted: true, startupGuideDismissed: false });
        pushToast(t("toast.setupSaved.title"), t("toast.setupSaved.message"), "success");
        return null;
      } catch (error) {
        const message = `${t("screen.settings.feedback.saveError")} ${errorText(error, "")}`.trim();
        pushToast(t("toast.commandError.title"), message, "error");
        return message;
      }
    },
    [pushToast, t, updatePreferences],
  );
  const [guideRequested, setGuideRequested] = useState(false);

  // Automatic update checks run from the start of the page, whatever is shown.
  useEffect(() => {
    updateChecker.start();
    return () => updateChecker.stop();
  }, []);
  const guideShown = preferences.setupCompleted && (!preferences.startupGuideDismissed || guideRequested);

  const adoptStoredLocale = useCallback((stored: Locale) => setLocale(stored), [setLocale]);
  const activity = useBackgroundActivity({
    preferences,
    t,
    pushToast,
    adoptStoredLocale,
    onExtractionCompleted: () => bump("wikiIndex"),
  });
  const { requestConceptExtraction, gitSyncManualPush, gitSyncAfterSave, restartProbe } = activity;
  const importQuestion = useAlertDialog();
  const askImport = importQuestion.ask;
  useWorkspaceRootImportPrompt({
    setupCompleted: preferences.setupCompleted,
    ask: (message) =>
      askImport({
        title: t("dialog.workspaceRootImport.title"),
        message,
        confirmLabel: t("dialog.ok"),
        name: "workspace-root-import",
      }),
    dataDirectory: preferences.dataDirectory,
    t,
    pushToast,
    onImported: () => {
      bump("notes");
      activity.gitSyncAfterSave();
    },
  });

  // The workspace behind the window, checked once: it tells whether the
  // backend answers at all.
  useEffect(() => {
    if (!isInShell()) return;
    let alive = true;
    invoke<{ rootPath?: unknown }>("filesystem_foundation_status").then(
      (status) => {
        if (!alive) return;
        setWorkspaceRoot(typeof status?.rootPath === "string" ? status.rootPath : "");
        setWorkspace("connected");
      },
      () => alive && setWorkspace("failed"),
    );
    return () => {
      alive = false;
    };
  }, []);

  // The editor tab shown belongs to the navigation state: activating a tab
  // anywhere (the strip, a shortcut, the notes sidebar, a link, a closed
  // neighbour) shows the editor and records an entry; a tab that takes a new
  // key keeps its entries; the tabs restored at start replace the first one.
  useEffect(() => {
    let seen = getTabModel();
    return subscribeTabs(() => {
      const previous = seen;
      const next = getTabModel();
      seen = next;
      const change = activeTabChange(previous, next);
      if (change === "none") return;
      const facts = activeTabFacts(next);
      if (change === "rekeyed") {
        changeNavigation((n) => nav.rekeyEditorTab(n, previous.active, facts));
        return;
      }
      if (lastChangeCause() === "restore") {
        changeNavigation((n) => nav.amend(n, facts));
        return;
      }
      // Back or forward asked for this tab: the entry is already current.
      const shown = navigationRef.current.current;
      if (shown.activeScreen === "textEditor" && shown.textEditorSessionKey === facts.textEditorSessionKey) return;
      changeNavigation((n) => nav.showEditorTab(n, facts));
    });
  }, [changeNavigation]);

  const loadErrorRef = useRef<(error: unknown) => void>(() => {});
  // Back and forward restore an entry whole, the editor tab with it: an open
  // tab becomes active again, a closed note's tab is opened anew; a draft that
  // is gone leaves the tab shown, and the entry says so.
  const goThroughHistory = useCallback(
    (move: "back" | "forward") => {
      changeNavigation(move === "back" ? nav.back : nav.forward);
      const entry = navigationRef.current.current;
      if (entry.activeScreen !== "textEditor") return;
      const tabs = getTabModel();
      const key = entry.textEditorSessionKey;
      if (tabs.active === key) return;
      const settle = () => changeNavigation((n) => nav.amend(n, activeTabFacts(getTabModel())));
      if (tabs.order.includes(key)) setTabModel((m) => ({ ...m, active: key }));
      else if (entry.noteSourceId !== null) {
        openNoteTab(entry.noteSourceId, false).catch((error: unknown) => {
          loadErrorRef.current(error);
          settle();
        });
      } else settle();
    },
    [changeNavigation],
  );

  // Font scale on the document root, for every size in the style sheet.
  useEffect(() => {
    document.documentElement.style.setProperty("--font-scale", String(preferences.fontScale));
  }, [preferences.fontScale]);

  const fontScaleRef = useRef(preferences.fontScale);
  fontScaleRef.current = preferences.fontScale;
  useEffect(() => {
    const mac = isMacPlatform(navigator as Navigator & { userAgentData?: { platform?: string } });
    const onKeyDown = (event: KeyboardEvent) => {
      const fontChange = fontScaleShortcut(event);
      if (fontChange !== null) {
        event.preventDefault();
        event.stopPropagation();
        const scale = nextFontScale(fontScaleRef.current, fontChange);
        if (scale !== fontScaleRef.current) updatePreferences({ fontScale: scale });
        return;
      }
      const move = historyShortcut(event, mac, isTextField(document.activeElement));
      if (move === null) return;
      event.preventDefault();
      event.stopPropagation();
      goThroughHistory(move);
    };
    window.addEventListener("keydown", onKeyDown, { capture: true });
    return () => window.removeEventListener("keydown", onKeyDown, { capture: true });
  }, [goThroughHistory, updatePreferences]);

  loadErrorRef.current = (error) =>
    pushToast(t("toast.commandError.title"), `${t("screen.textEditor.feedback.loadError")} ${errorText(error, "")}`.trim(), "error");

  const current = navigation.current;
  const latestSourceRequest = useRef(0);

  const services = useMemo<ShellServices>(
    () => ({
      onPushToast: pushToast,
      onOpenScreen: (request) => changeNavigation((n) => nav.openScreen(n, request)),
      onOpenDataSource: (source: DataSourceSummary) => {
        const request = ++latestSourceRequest.current;
        if (source.sourceType === "WatchedFile" || source.sourceType === "ConversationLog") {
          pushToast(t("screen.wikiPage.evidence.unsupportedTitle"), t("screen.wikiPage.evidence.unsupported"), "info");
          return;
        }
        // The note opens in a tab of its own; the editor shows even when that
        // tab was already the active one.
        openNoteTab(source.sourceId.trim(), true).then(
          (shown) => {
            if (shown === null || request !== latestSourceRequest.current) return;
            changeNavigation((n) => nav.showEditorTab(n, activeTabFacts(getTabModel())));
          },
          () => {
            if (request !== latestSourceRequest.current) return;
            pushToast(t("screen.wikiPage.evidence.unsupportedTitle"), t("screen.wikiPage.evidence.fetchFailed"), "error");
          },
        );
      },
      onSelectDialogueSession: (session) => {
        if (session !== null) sessions.current.set(session.id, session);
        changeNavigation((n) => nav.update(n, { dialogueSessionId: session?.id ?? null }));
      },
      onDialogueSessionCreated: (session) => {
        sessions.current.set(session.id, session);
        changeNavigation((n) => nav.update(n, { dialogueSessionId: session.id }));
        bump("dialogue");
      },
      onApplySettings: ({ dataDirectory, llmMode, locale: chosen }) => {
        updatePreferences({ dataDirectory, llmMode, locale: chosen });
        restartProbe();
      },
      onOpenStartupGuide: () => setGuideRequested(true),
      onRequestConceptExtraction: requestConceptExtraction,
      onRequestGitSyncManualPush: gitSyncManualPush,
      onFileImportCompleted: (kind) => {
        bump("notes");
        gitSyncAfterSave();
        if (kind === "directory") bump("notes");
      },
      onUrlSnapshotSaved: () => {
        bump("notes");
        gitSyncAfterSave();
      },
      onAudioRecordingSaved: ({ filePath, pipelinePolicy, sourceId }) => {
        const path = filePath?.trim() ?? "";
        if (path !== "") {
          const slash = path.lastIndexOf("/");
          const name = path.slice(slash + 1);
          setSavedNote({
            title: name.endsWith(".md") ? name.slice(0, -3) : name,
            folderPath: slash > 0 ? path.slice(0, slash) : "notes",
            sourceType: "JournalEntry",
            pipelinePolicy,
            effectivePipelinePolicy: pipelinePolicy,
            filePath: path,
            sourceId: sourceId ?? null,
            updatedAt: new Date().toISOString(),
          });
        }
        bump("notes");
        gitSyncAfterSave();
      },
      onEditorReport: setEditorReport,
      onGitSyncAfterSave: gitSyncAfterSave,
      onEditorNoteSaved: (summary, firstSave) => {
        if (summary !== null) {
          setSavedNote(summary);
          // The saved note is the selected one, its folder the selected folder.
          if (summary.sourceId !== null && getTabModel().active === `note:${summary.sourceId}`) {
            changeNavigation((n) => nav.amend(n, { noteSourceId: summary.sourceId, selectedFolderPath: summary.folderPath }));
          }
        }
        if (firstSave) bump("notes");
      },
      onRefreshNotesSidebar: () => bump("notes"),
      onOpenWorkspaceSchema: () => {
        const failed = (detail: string) => pushToast(t("toast.commandError.title"), `${t("screen.settings.schema.openError")} ${detail}`.trim(), "error");
        openWorkspaceSchemaTab().then(
          (opened) => {
            if (!opened) return failed("");
            // Its tab may have been the active one already: show the editor anyway.
            changeNavigation((n) => nav.showEditorTab(n, activeTabFacts(getTabModel())));
          },
          (error: unknown) => failed(errorText(error, "")),
        );
      },
      onWikiConceptChanged: () => bump("wikiIndex"),
      onFolderPathChange: (folderPath) => {
        if (navigationRef.current.current.selectedFolderPath !== folderPath) changeNavigation((n) => nav.amend(n, { selectedFolderPath: folderPath }));
      },
    }),
    [requestConceptExtraction, gitSyncManualPush, gitSyncAfterSave, restartProbe, bump, changeNavigation, pushToast, t, updatePreferences],
  );

  useEffect(
    () =>
      exposeShellForAutomation({
        openScreen: services.onOpenScreen,
        openWorkspaceSchema: services.onOpenWorkspaceSchema,
        openDataSource: services.onOpenDataSource,
        holdUnsavedWork,
      }),
    [services],
  );

  // The window shell asks this before the window closes or the program restarts.
  const tRef = useRef(t);
  tRef.current = t;
  const leaveDialog = useAlertDialog();
  const askLeave = leaveDialog.ask;
  useEffect(() => {
    const hook = window as { __QUORVELLIN_BEFORE_LEAVE__?: () => Promise<boolean> };
    hook.__QUORVELLIN_BEFORE_LEAVE__ = () =>
      prepareToLeave((unsaved) => {
        if (isInShell()) leaveQuestionShown().catch(() => {});
        return askLeave({
          name: "leave",
          title: tRef.current("shell.leave.title"),
          message: tRef.current("shell.leave.unsavedConfirm", { count: unsaved }),
          confirmLabel: tRef.current("shell.leave.confirm"),
          tone: "danger",
        });
      });
    return () => {
      delete hook.__QUORVELLIN_BEFORE_LEAVE__;
    };
  }, [askLeave]);

  // Should the view stop twice in a row, the shell asks in the user's language.
  useEffect(() => {
    if (!isInShell()) return;
    tellRecoveryTexts({
      title: t("shell.recovery.title"),
      message: t("shell.recovery.message"),
      reload: t("shell.recovery.reload"),
      quit: t("shell.recovery.quit"),
    }).catch(() => {});
  }, [t]);
  // The shell loaded the page again after its process ended: the tabs and
  // drafts are back, and the user is told why the window flickered.
  const [restarted] = useState(takeRestartedMark);
  const restartToldRef = useRef(false);
  useEffect(() => {
    if (!restarted || restartToldRef.current) return;
    restartToldRef.current = true;
    pushToast(tRef.current("shell.viewRestarted.title"), tRef.current("shell.viewRestarted.message"), "info");
  }, [restarted, pushToast]);

  // Leaving the editor clears what it reported to the footer.
  useEffect(() => {
    if (current.activeScreen !== "textEditor") setEditorReport(null);
  }, [current.activeScreen]);

  const view: ShellView = {
    navigation: current,
    preferences,
    gitSync: activity.gitSync,
    dialogueSession: current.dialogueSessionId === null ? null : (sessions.current.get(current.dialogueSessionId) ?? null),
    savedNote,
    refreshKeys,
  };

  const metrics = footerMetrics(t, {
    setupCompleted: preferences.setupCompleted,
    busy: activity.busy,
    llmMode: preferences.llmMode,
    probe: activity.probe,
    model: activity.model,
    dream: activity.dream,
    gitSync: activity.gitSync,
  });
  const screen = SCREENS[current.activeScreen];
  const tabSpec = TABS.find((tab) => tab.id === current.activeTab)!;

  return (
    <div
      className="application-shell app-frame"
      lang={locale}
      data-backend={workspace}
      data-workspace-root={workspaceRoot}
      data-screen={current.activeScreen}
      data-tab={current.activeTab}
      data-sidebar={sidebarCollapsed ? "collapsed" : "open"}
    >
      <div className="shell-body">
        <aside className="sidebar" aria-label={t("shell.sidebar.label")}>
          <Tabs className="sidebar__tabs" selectedKey={current.activeTab} onSelectionChange={(key) => changeNavigation((n) => nav.selectTab(n, key as TabId))}>
            <div className="sidebar__top">
              <button
                type="button"
                className="icon-button sidebar__toggle"
                aria-label={t(sidebarCollapsed ? "sidebar.open" : "sidebar.close")}
                title={t(sidebarCollapsed ? "sidebar.open" : "sidebar.close")}
                aria-expanded={!sidebarCollapsed}
                onClick={() => setSidebarCollapsed((collapsed) => !collapsed)}
              >
                {sidebarCollapsed ? <PanelLeftOpen aria-hidden size={16} /> : <PanelLeftClose aria-hidden size={16} />}
              </button>
              {!sidebarCollapsed && (
                <TabList className="sidebar__tab-list" aria-label={t("shell.sidebar.tabs")}>
                  {TABS.map((tab) => (
                    <Tab
                      key={tab.id}
                      id={tab.id}
                      className="sidebar__tab"
                      data-tab-id={tab.id}
                      onPress={() => changeNavigation((n) => nav.selectTab(n, tab.id))}
                    >
                      {TAB_ICONS[tab.id]}
                      <span>{t(tab.label)}</span>
                    </Tab>
                  ))}
                </TabList>
              )}
            </div>
            {!sidebarCollapsed && (
              <TabPanel id={current.activeTab} className="sidebar__panel" aria-label={t(tabSpec.title)}>
                <h2 className="sidebar__title">{t(tabSpec.title)}</h2>
                <SidebarView tabId={current.activeTab} shell={services} view={view} />
              </TabPanel>
            )}
          </Tabs>
        </aside>
        <main className="stage" aria-labelledby="stage-title" data-screen-code={screen.code}>
          <header className="stage__header">
            <h1 id="stage-title" className="stage__title">
              {t(screen.title)}
            </h1>
          </header>
          <div className="stage__content">
            <ScreenView screenId={current.activeScreen} shell={services} view={view} />
          </div>
        </main>
      </div>
      <footer className="status-footer" aria-label={t("shell.footer.label")}>
        <button
          type="button"
          className="icon-button status-footer__settings"
          aria-label={t("sidebar.settings")}
          title={t("sidebar.settings")}
          onClick={() => services.onOpenScreen({ screenId: "settings" })}
        >
          <Settings aria-hidden size={14} />
        </button>
        <ul className="status-footer__metrics">
          {metrics.map((metric) => (
            <li key={metric.id} className="metric" data-metric={metric.id} data-tone={metric.tone ?? "none"}>
              <span className="metric__label">{metric.label}:</span>
              {metric.tone !== null && <span className={`metric__dot metric__dot--${metric.tone}`} aria-hidden />}
              <span className="metric__value">{metric.value}</span>
            </li>
          ))}
        </ul>
        <div className="status-footer__actions" aria-live="polite">
          {editorReport?.recalling === true && <span className="metric">{t("footer.recall.running")}</span>}
          {current.activeScreen === "textEditor" && editorReport !== null && (
            <>
              {editorReport.characterCount !== null && (
                <span className="metric">
                  {t("screen.textEditor.characterCount.label")}: {editorReport.characterCount}
                </span>
              )}
              <span className="metric">
                {t(
                  editorReport.saveStatus === "saving"
                    ? "screen.textEditor.status.saving"
                    : editorReport.saveStatus === "saved"
                      ? "screen.textEditor.status.saved"
                      : "screen.textEditor.status.unsaved",
                )}
              </span>
            </>
          )}
        </div>
      </footer>
      {!preferences.setupCompleted && <SetupWizard preferences={preferences} onPreviewLocale={(chosen) => setLocale(chosen)} onFinish={finishSetup} />}
      {guideShown && (
        <StartupGuide
          onClose={() => {
            setGuideRequested(false);
            updatePreferences({ startupGuideDismissed: true });
          }}
        />
      )}
      {importQuestion.dialog}
      <ToastViewport toasts={toasts} onDismiss={dismissToast} />
      {leaveDialog.dialog}
    </div>
  );
}

// The toasts live beside the overlays at the end of the document, so one
// raised as a dialog closes (setup saved) shows over the dialog that follows.
function ToastViewport({ toasts, onDismiss }: { toasts: Toast[]; onDismiss: (id: number) => void }) {
  const { t } = useI18n();
  const viewport = (
    <section className="toast-viewport" aria-label={t("toast.viewport.label")} aria-live="polite">
      {toasts.map((toast) => (
        <ToastItem key={toast.id} toast={toast} onDismiss={onDismiss} />
      ))}
    </section>
  );
  return typeof document === "undefined" ? viewport : createPortal(viewport, document.body);
}

function ToastItem({ toast, onDismiss }: { toast: Toast; onDismiss: (id: number) => void }) {
  const { t } = useI18n();
  useEffect(() => {
    const timer = setTimeout(() => onDismiss(toast.id), TOAST_LIFETIME_MS);
    return () => clearTimeout(timer);
  }, [toast.id, onDismiss]);
  return (
    <div className={`toast toast--${toast.tone}`} data-toast-id={toast.id} data-tone={toast.tone}>
      <div className="toast__text">
        <strong className="toast__title">{toast.title}</strong>
        {toast.message !== "" && <p className="toast__message">{toast.message}</p>}
      </div>
      <button type="button" className="icon-button toast__dismiss" aria-label={t("toast.dismiss")} onClick={() => onDismiss(toast.id)}>
        <X aria-hidden size={14} />
      </button>
    </div>
  );
}
