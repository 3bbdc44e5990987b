import { useCallback, useRef, useState } from "react";
import { getModel, noteMutated as tabNoteMutated, notesDeleted, openNoteTab, setModel, wantEditorFocus } from "../editor/tabStore";
import { createNoteTab, isUntouchedNewTab } from "../editor/tabs";
import type { MessageKey } from "../i18n/catalog";
import { useI18n } from "../i18n/I18nProvider";
import { errorText } from "../ipc/errors";
import type { ShellServices, ShellView } from "../shell/services";
import { importFailure, offersImport } from "./frontmatterProblem";
import { frontmatterOpenFailure } from "./frontmatterOpenFailure";
import { importNoteFileInPlace, type NotesGateway } from "./gateway";
import { effectivePolicy, fileName, type FolderPolicy, type NoteSummary, ROOT } from "./model";
import type { NotesSelection } from "./useNotesSelection";
import type { NotesTreeState } from "./useNotesTree";

// The operations every menu, dialog and drop of the sidebar runs through: one
// at a time under its busy key, each followed by a reload of the tree, the open
// tabs told what happened to their notes.
export function useNoteOperations(
  gateway: NotesGateway,
  shell: ShellServices,
  view: ShellView,
  tree: NotesTreeState,
  selection: NotesSelection,
  onStart: () => void,
) {
  const { t } = useI18n();
  const { load, notes, folders } = tree;
  const { activeSourceId, selectedFolder, setReleasedNote, setSelectedFolder } = selection;
  const [busy, setBusy] = useState<string | null>(null);
  // What the operations' continuations read after their awaits.
  const stateRef = useRef({ notes, activeSourceId, selectedFolder, folders });
  // eslint-disable-next-line react-hooks/refs -- keeps the latest value for callbacks and effects that outlive this render
  stateRef.current = { notes, activeSourceId, selectedFolder, folders };

  const showEditor = useCallback(() => {
    if (view.navigation.activeScreen !== "textEditor") shell.onOpenScreen({ screenId: "textEditor" });
  }, [shell, view.navigation.activeScreen]);
  const createNote = useCallback(
    (folder: string, policy: FolderPolicy) => {
      setReleasedNote(null);
      setSelectedFolder(folder);
      wantEditorFocus();
      setModel((model) => createNoteTab(model, folder, policy));
      showEditor();
    },
    [setReleasedNote, setSelectedFolder, showEditor],
  );
  // The row's offer for a note whose file was written over without front
  // matter: the file becomes the note again, the tree drops its marker and
  // the note opens.
  const importAndOpen = useRef<(note: NoteSummary, newTab: boolean) => void>(() => {});
  const openNote = useCallback(
    (note: NoteSummary, newTab: boolean) => {
      setReleasedNote(null);
      setSelectedFolder(note.folderPath);
      showEditor();
      openNoteTab(note.sourceId, newTab).catch(async (error: unknown) => {
        // Front matter another tool wrote: say where, and how to write it.
        const unreadable = await frontmatterOpenFailure(note.sourceId, error, t);
        if (unreadable !== null) {
          if (offersImport(unreadable.problem)) {
            const action = { label: t("notes.frontmatter.import.action"), run: () => importAndOpen.current(note, newTab) };
            shell.onPushToast(unreadable.title, unreadable.message, "error", action);
          } else {
            shell.onPushToast(unreadable.title, unreadable.message, "error");
          }
          return;
        }
        // A row can outlive its file by the watcher's delay: when the fresh
        // list no longer has the note, say that rather than the bare failure.
        const fresh = await load(true);
        const gone = fresh !== null && !fresh.some((n) => n.sourceId === note.sourceId);
        if (gone) shell.onPushToast(t("sidebar.notes.error.title"), t("sidebar.notes.error.noteGone", { name: fileName(note.filePath) }), "error");
        else shell.onPushToast(t("toast.commandError.title"), `${t("screen.textEditor.feedback.loadError")} ${errorText(error, "")}`.trim(), "error");
      });
    },
    [load, setReleasedNote, setSelectedFolder, shell, showEditor, t],
  );
  const noteMutated = useCallback((summary: NoteSummary) => tabNoteMutated(summary), []);
  // The editor lets go of the tabs of deleted notes; when the note it showed
  // went, a fresh note for `freshFolder` is shown in its place.
  const sourcesDeleted = useCallback((sourceIds: string[], freshFolder: string) => {
    if (sourceIds.length === 0) return;
    const before = getModel().active;
    notesDeleted(sourceIds);
    const after = getModel();
    const shown = after.states[after.active];
    if (!sourceIds.some((id) => before === `note:${id}`) || shown?.detached === true) return;
    if (shown !== undefined && isUntouchedNewTab(shown) && (shown.draft.folderPath ?? ROOT) === freshFolder) return;
    setModel((model) => createNoteTab(model, freshFolder, effectivePolicy(stateRef.current.folders, freshFolder)));
  }, []);
  const failToast = useCallback((message: string) => shell.onPushToast(t("sidebar.notes.error.title"), message, "error"), [shell, t]);

  // Runs one operation with its busy key; a failure shows its toast and leaves
  // the tree alone, a success reloads it.
  const run = useCallback(
    async (key: string, work: () => Promise<void>, invalid: MessageKey = "sidebar.notes.error.invalidRequest"): Promise<boolean> => {
      setBusy(key);
      onStart();
      try {
        await work();
      } catch (error) {
        const text = errorText(error, t("sidebar.notes.error.invalidRequest"));
        failToast(text === "validation.request.invalid" ? t(invalid) : text);
        setBusy(null);
        return false;
      }
      // The open note's tab follows what the operation did to it.
      const fresh = await load();
      const activeId = stateRef.current.activeSourceId;
      const shown = fresh?.find((note) => note.sourceId === activeId);
      if (shown !== undefined) noteMutated(shown);
      setBusy(null);
      // Every operation here changed the workspace: it goes to git like a save.
      shell.onGitSyncAfterSave();
      return true;
    },
    [failToast, load, noteMutated, onStart, shell, t],
  );

  // eslint-disable-next-line react-hooks/refs -- keeps the latest value for the toast action that outlives this render
  importAndOpen.current = (note, newTab) => {
    void run(`import:${note.sourceId}`, async () => {
      try {
        await importNoteFileInPlace(note.sourceId);
      } catch (error) {
        throw new Error(importFailure(error, t).message, { cause: error });
      }
    }).then((imported) => {
      if (imported) openNote(note, newTab);
    });
  };

  // Moves notes one after the other; when one fails after others moved, the
  // list is reloaded before the failure shows.
  const moveNotes = useCallback(
    async (key: string, list: NoteSummary[], target: string) => {
      let moved = 0;
      await run(
        key,
        async () => {
          try {
            for (const note of list) {
              const { newPath } = await gateway.moveNote(note.sourceId, target);
              moved += 1;
              noteMutated({ ...note, filePath: newPath || `${target}/${fileName(note.filePath)}`, folderPath: target });
            }
          } catch (error) {
            if (moved > 0) await load();
            throw error;
          }
        },
        "sidebar.notes.error.invalidMoveTarget",
      );
    },
    [gateway, load, noteMutated, run],
  );

  return { busy, stateRef, load, showEditor, createNote, openNote, noteMutated, sourcesDeleted, failToast, run, moveNotes };
}

export type NoteOperations = ReturnType<typeof useNoteOperations>;
