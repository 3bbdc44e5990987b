import { useCallback, useRef } from "react";
import type { ShellServices, ShellView } from "../shell/services";
import { isInShell } from "../ipc/shell";
import { isSchema, type EditorDocument } from "./document";
import { fetchNote } from "./gateway";
import { getModel, noteSaveEnded, setModel } from "./tabStore";
import * as tabs from "./tabs";
import type { PersistReport } from "./textEditorProps";
import { keyOfInstance } from "./useCloseQuestion";

type FooterStatus = { characterCount: number; saveStatus: "saving" | "saved" | "unsaved" } | null;

// What the shown editor reports reaches its tab and the shell. Reports are
// bound to the tab instance that makes them, whatever its key is by then.
export function useTabReports(shell: ShellServices, view: ShellView, instance: number) {
  const onDraftChange = useCallback(
    (draft: EditorDocument) => {
      const key = keyOfInstance(getModel(), instance);
      if (key !== undefined) setModel((m) => tabs.applyDraftChange(m, key, draft));
    },
    [instance],
  );

  const persist = useCallback(
    async (report: PersistReport) => {
      const key = keyOfInstance(getModel(), instance);
      if (key === undefined) return;
      const now = new Date().toISOString();
      if (isSchema(report.draft)) {
        setModel((m) => tabs.applySchemaPersist(m, key, report.draft, now));
        shell.onGitSyncAfterSave();
        return;
      }
      let summary: tabs.NoteSummary | null = null;
      if (isInShell()) {
        try {
          summary = await fetchNote(report.sourceId);
        } catch {
          summary = null;
        }
      }
      const readBack = summary;
      // Without a read-back, what the shell knew of this note stands in; but
      // the tab's own place comes first, as the tab follows the file when
      // another program moves it and the shell hears of no such move.
      const known =
        view.savedNote !== null && (view.savedNote.sourceId === report.previousSourceId || view.savedNote.sourceId === report.sourceId) ? view.savedNote : null;
      if (summary === null && known !== null) {
        const filePath = getModel().states[key]?.draft.filePath ?? known.filePath;
        summary = { sourceId: report.sourceId, filePath, sourceType: known.sourceType, title: known.title };
      }
      setModel((m) => tabs.applyNotePersist(m, key, report.draft, summary, now));
      shell.onEditorNoteSaved(tabs.savedNoteOf({ ...report.draft, sourceId: report.sourceId }, readBack, known, now), report.previousSourceId === undefined);
      shell.onGitSyncAfterSave();
    },
    [instance, shell, view.savedNote],
  );

  // The saved text counts as this program's own until the tab holds it as saved.
  const onPersist = useCallback(
    async (report: PersistReport) => {
      try {
        await persist(report);
      } finally {
        noteSaveEnded(report.sourceId);
      }
    },
    [persist],
  );

  // The footer shows the screen's count and status and whether Recall runs.
  const footerStatus = useRef<FooterStatus>(null);
  const recalling = useRef(false);
  const reportFooter = useCallback(() => {
    const status = footerStatus.current;
    shell.onEditorReport(
      status === null ? { characterCount: null, saveStatus: null, recalling: recalling.current } : { ...status, recalling: recalling.current },
    );
  }, [shell]);
  const onFooter = useCallback(
    (status: FooterStatus) => {
      footerStatus.current = status;
      reportFooter();
    },
    [reportFooter],
  );
  const onRecallRunning = useCallback(
    (running: boolean) => {
      recalling.current = running;
      reportFooter();
    },
    [reportFooter],
  );

  const onResolveOutside = useCallback(
    (keep: "mine" | "file") => {
      const key = keyOfInstance(getModel(), instance);
      if (key !== undefined) setModel((m) => tabs.resolveOutsideVersion(m, key, keep));
    },
    [instance],
  );

  return { onDraftChange, onPersist, onFooter, onRecallRunning, onResolveOutside };
}
