import { useEffect, useMemo, useRef, type MutableRefObject } from "react";
import { getModel as getTabModel, openNoteTab, openWorkspaceSchemaTab } from "../editor/tabStore";
import { frontmatterOpenFailure } from "../notes/frontmatterOpenFailure";
import { activeTabFacts } from "../editor/tabs";
import type { Translate } from "../i18n/I18nProvider";
import { exposeShellForAutomation } from "../ipc";
import { errorText } from "../ipc/errors";
import type { ShellPreferences } from "../ipc/storage";
import { registerPendingWork } from "./leaveGuard";
import * as nav from "./navigation";
import type { DataSourceSummary, DialogueSession, EditorFooterReport, SavedNoteSummary, ShellServices, ToastAction, ToastTone } from "./services";

// End-to-end tests stand in for an editor that cannot save its text.
function holdUnsavedWork(count: number): () => void {
  return registerPendingWork({ flush: () => Promise.resolve(), unsavedCount: () => count });
}

export interface ShellServiceParts {
  t: Translate;
  pushToast(title: string, message: string, tone?: ToastTone, action?: ToastAction): void;
  changeNavigation(change: (navigation: nav.Navigation) => nav.Navigation): void;
  navigationRef: MutableRefObject<nav.Navigation>;
  bump(key: "notes" | "wikiIndex" | "dialogue"): void;
  // The dialogue sessions the screens handed over, by id.
  sessions: MutableRefObject<Map<string, DialogueSession>>;
  setSavedNote(summary: SavedNoteSummary): void;
  setEditorReport(report: EditorFooterReport | null): void;
  updatePreferences(change: Partial<ShellPreferences>): void;
  openStartupGuide(): void;
  requestConceptExtraction: ShellServices["onRequestConceptExtraction"];
  gitSyncManualPush: ShellServices["onRequestGitSyncManualPush"];
  gitSyncAfterSave(): void;
  restartProbe(): void;
}

// The operations the shell hands to every screen and sidebar; end-to-end
// tests reach a few of them too.
export function useShellServices(parts: ShellServiceParts): ShellServices {
  const { t, pushToast, changeNavigation, navigationRef, bump, sessions, setSavedNote, setEditorReport, updatePreferences, openStartupGuide } = parts;
  const { requestConceptExtraction, gitSyncManualPush, gitSyncAfterSave, restartProbe } = parts;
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
          async (error: unknown) => {
            const unreadable = await frontmatterOpenFailure(source.sourceId.trim(), error, t);
            if (request !== latestSourceRequest.current) return;
            if (unreadable !== null) pushToast(unreadable.title, unreadable.message, "error");
            else pushToast(t("screen.wikiPage.evidence.unsupportedTitle"), t("screen.wikiPage.evidence.fetchFailed"), "error");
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
      onOpenStartupGuide: openStartupGuide,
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
    [
      requestConceptExtraction,
      gitSyncManualPush,
      gitSyncAfterSave,
      restartProbe,
      bump,
      changeNavigation,
      navigationRef,
      sessions,
      setSavedNote,
      setEditorReport,
      openStartupGuide,
      pushToast,
      t,
      updatePreferences,
    ],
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

  return services;
}
