import { useCallback } from "react";
import { useI18n } from "../i18n/I18nProvider";
import { isInShell } from "../ipc/shell";
import { frontmatterOpenFailure } from "../notes/frontmatterOpenFailure";
import type { ShellServices } from "../shell/services";
import { listNotes, type NoteListItem } from "./gateway";
import { openNoteTab } from "./tabStore";
import * as tabs from "./tabs";

// Internal links of the editor: the candidates offered for a typed prefix,
// and opening the note a link names.
export function useInternalLinks(shell: ShellServices, commandFailed: (message: string, error?: unknown) => void) {
  const { t } = useI18n();
  const openNote = useCallback(
    async (sourceId: string, newTab: boolean) => {
      try {
        await openNoteTab(sourceId, newTab);
      } catch (error) {
        const unreadable = await frontmatterOpenFailure(sourceId, error, t);
        if (unreadable !== null) shell.onPushToast(unreadable.title, unreadable.message, "error");
        else commandFailed(t("screen.textEditor.feedback.loadError"), error);
      }
    },
    [commandFailed, shell, t],
  );

  const onListCandidates = useCallback(async (prefix: string) => {
    if (!isInShell()) return [];
    const notes = await listNotes();
    return tabs.internalLinkCandidates(
      prefix,
      notes.flatMap((n) => (n.filePath !== undefined ? [n.filePath] : [])),
    );
  }, []);

  const onOpenLink = useCallback(
    async (target: string) => {
      if (target.trim() === "") return;
      const notFound = () => shell.onPushToast(t("screen.textEditor.internalLink.openFailedTitle"), t("screen.textEditor.internalLink.notFound"), "error");
      if (!isInShell()) return notFound();
      let notes: NoteListItem[];
      try {
        notes = await listNotes();
      } catch (error) {
        commandFailed(t("screen.textEditor.feedback.loadError"), error);
        return;
      }
      const found = tabs.resolveInternalLink(target, notes);
      if (found === undefined) notFound();
      else void openNote(found.sourceId, false);
    },
    [commandFailed, openNote, shell, t],
  );

  return { onListCandidates, onOpenLink };
}
