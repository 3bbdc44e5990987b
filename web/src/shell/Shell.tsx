import { useCallback, useEffect, useRef, useState } from "react";
import { completeSetup, type ProviderPart, type SetupChoice } from "../firstrun/setupWizard";
import { SetupWizard } from "../firstrun/SetupWizard";
import { StartupGuide } from "../firstrun/StartupGuide";
import { updateChecker } from "../firstrun/updaterStore";
import { useWorkspaceRootImportPrompt } from "../firstrun/useWorkspaceRootImportPrompt";
import type { Locale } from "../i18n/catalog";
import { useI18n } from "../i18n/I18nProvider";
import { errorText } from "../ipc/errors";
import type { ShellPreferences } from "../ipc/storage";
import { loadSettings, saveSettings } from "../settings/gateway";
import { useAlertDialog } from "./AlertDialog";
import { footerMetrics } from "./footerModel";
import * as nav from "./navigation";
import { ScreenView } from "./registry";
import { SCREENS } from "./screens";
import type { DialogueSession, EditorFooterReport, SavedNoteSummary, ShellView } from "./services";
import { ShellSidebar } from "./ShellSidebar";
import { StatusFooter } from "./StatusFooter";
import { ToastViewport } from "./Toasts";
import { useBackgroundActivity } from "./useBackgroundActivity";
import { useLeaveQuestion } from "./useLeaveQuestion";
import { useNavigationState } from "./useNavigationState";
import { useShellKeyboard } from "./useShellKeyboard";
import { useShellServices } from "./useShellServices";
import { useToasts } from "./useToasts";
import { useWorkspaceStatus } from "./useWorkspaceStatus";

export { TOAST_LIFETIME_MS } from "./Toasts";

interface ShellProps {
  preferences: ShellPreferences;
  updatePreferences: (change: Partial<ShellPreferences>) => void;
}

// The whole-window frame of the interface: sidebar with its four tabs, the
// stage with one screen, the status footer and the toasts.
export function Shell({ preferences, updatePreferences }: ShellProps) {
  const { t, locale, setLocale } = useI18n();
  const { toasts, pushToast, dismissToast } = useToasts();
  const { navigation, navigationRef, changeNavigation, goThroughHistory } = useNavigationState((error) =>
    pushToast(t("toast.commandError.title"), `${t("screen.textEditor.feedback.loadError")} ${errorText(error, "")}`.trim(), "error"),
  );
  const [sidebarCollapsed, setSidebarCollapsed] = useState(false);
  const [refreshKeys, setRefreshKeys] = useState({ notes: 0, wikiIndex: 0, dialogue: 0 });
  const bump = useCallback((key: keyof typeof refreshKeys) => {
    setRefreshKeys((keys) => ({ ...keys, [key]: keys[key] + 1 }));
  }, []);
  const sessions = useRef(new Map<string, DialogueSession>());
  const [savedNote, setSavedNote] = useState<SavedNoteSummary | null>(null);
  const [editorReport, setEditorReport] = useState<EditorFooterReport | null>(null);
  const { workspace, workspaceRoot } = useWorkspaceStatus();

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
  const openStartupGuide = useCallback(() => setGuideRequested(true), []);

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

  useShellKeyboard(preferences.fontScale, updatePreferences, goThroughHistory);

  const current = navigation.current;
  const services = useShellServices({
    t,
    pushToast,
    changeNavigation,
    navigationRef,
    bump,
    sessions,
    setSavedNote,
    setEditorReport,
    updatePreferences,
    openStartupGuide,
    requestConceptExtraction,
    gitSyncManualPush,
    gitSyncAfterSave,
    restartProbe,
  });
  const leaveDialog = useLeaveQuestion(t, pushToast);

  // Leaving the editor clears what it reported to the footer.
  useEffect(() => {
    // eslint-disable-next-line react-hooks/set-state-in-effect -- resets with the input it follows, in the same commit as before
    if (current.activeScreen !== "textEditor") setEditorReport(null);
  }, [current.activeScreen]);

  const view: ShellView = {
    navigation: current,
    preferences,
    gitSync: activity.gitSync,
    // eslint-disable-next-line react-hooks/refs -- the session records are cached beside the navigation state, which changes with them
    dialogueSession: current.dialogueSessionId === null ? null : (sessions.current.get(current.dialogueSessionId) ?? null),
    savedNote,
    refreshKeys,
    workspaceRoot,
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
        <ShellSidebar
          activeTab={current.activeTab}
          collapsed={sidebarCollapsed}
          onToggle={() => setSidebarCollapsed((collapsed) => !collapsed)}
          onSelectTab={(tab) => changeNavigation((n) => nav.selectTab(n, tab))}
          shell={services}
          view={view}
        />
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
      <StatusFooter
        metrics={metrics}
        editorReport={editorReport}
        editorShown={current.activeScreen === "textEditor"}
        onOpenSettings={() => services.onOpenScreen({ screenId: "settings" })}
      />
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
      {leaveDialog}
    </div>
  );
}
