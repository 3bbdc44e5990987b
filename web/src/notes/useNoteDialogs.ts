import { useCallback, useState } from "react";
import { noteDeletionEnded, noteDeletionStarting } from "../editor/tabStore";
import type { NotesGateway } from "./gateway";
import { isWithin, noteFileName, parentOf, relocated, ROOT, type SelectionItem, topLevelItems, withoutMd } from "./model";
import type { Confirm, NameDialog } from "./sidebarState";
import type { FolderForm } from "./useNotesMenu";
import type { NoteOperations } from "./useNoteOperations";
import type { NotesSelection } from "./useNotesSelection";

// The dialogs behind the menus: the name dialog (rename, move, duplicate), the
// delete question, and the new-folder form's submission.
export function useNoteDialogs(gateway: NotesGateway, selection: NotesSelection, operations: NoteOperations, folderForm: FolderForm) {
  const { selectedFolder, setSelected, setSelectedFolder } = selection;
  const { load, moveNotes, noteMutated, openNote, run, showEditor, sourcesDeleted, stateRef } = operations;
  const [nameDialog, setNameDialog] = useState<NameDialog>(null);
  const [confirm, setConfirm] = useState<Confirm>(null);

  const deleteSelection = useCallback(
    async (items: SelectionItem[]) => {
      const top = topLevelItems(items);
      const deletedIds: string[] = [];
      const goneFolders: string[] = [];
      let done = 0;
      const after = () => {
        const { activeSourceId: activeId, notes: list, selectedFolder: folder } = stateRef.current;
        const activeGone =
          activeId !== null &&
          (deletedIds.includes(activeId) || list.some((n) => n.sourceId === activeId && goneFolders.some((g) => isWithin(n.folderPath, g))));
        const ids = [...deletedIds, ...list.filter((n) => goneFolders.some((g) => isWithin(n.folderPath, g))).map((n) => n.sourceId)];
        if (goneFolders.some((g) => isWithin(folder, g))) setSelectedFolder(ROOT);
        sourcesDeleted(ids, activeGone ? ROOT : folder);
        if (activeGone) showEditor();
      };
      const ok = await run("delete-selection", async () => {
        try {
          for (const item of top.filter((i) => i.kind === "note")) {
            await gateway.deleteNote(item.sourceId!);
            deletedIds.push(item.sourceId!);
            done += 1;
          }
          for (const item of top.filter((i) => i.kind === "folder")) {
            await gateway.deleteFolder(item.path);
            goneFolders.push(item.path);
            done += 1;
          }
        } catch (error) {
          if (done > 0) {
            after();
            await load();
          }
          throw error;
        }
        after();
      });
      if (ok) setSelected([]);
    },
    [gateway, load, run, setSelected, setSelectedFolder, showEditor, sourcesDeleted, stateRef],
  );

  const submitName = async () => {
    const dialog = nameDialog;
    if (dialog === null) return;
    const item = dialog.items[0];
    if (dialog.kind === "renameFolder") {
      const name = dialog.text.trim();
      if (name === "") return;
      const ok = await run(`rename-folder-${item.path}`, async () => {
        const { newPath } = await gateway.renameFolder(item.path, name);
        const target = newPath || `${parentOf(item.path)}/${name}`;
        setSelectedFolder((folder) => relocated(folder, item.path, target));
      });
      if (ok) setNameDialog(null);
    } else if (dialog.kind === "renameNote" || dialog.kind === "duplicateNote") {
      const name = noteFileName(dialog.text);
      if (name === null) return;
      const note = item.note!;
      if (dialog.kind === "renameNote") {
        const ok = await run(`rename-note-${note.sourceId}`, async () => {
          const { newPath } = await gateway.renameNote(note.sourceId, name);
          noteMutated({ ...note, filePath: newPath || `${note.folderPath}/${name}`, title: withoutMd(name) });
        });
        if (ok) setNameDialog(null);
      } else {
        const ok = await run(`duplicate-note-${note.sourceId}`, async () => {
          const copy = await gateway.duplicateNote(note.sourceId, name);
          const summary = { ...note, filePath: copy.newPath, sourceId: copy.sourceId, sourceType: "JournalEntry", title: withoutMd(name) };
          noteMutated(summary);
          setSelectedFolder(summary.folderPath);
          openNote(summary, false);
        });
        if (ok) setNameDialog(null);
      }
    } else {
      const target = dialog.text.trim();
      if (target === "") return;
      const list = dialog.items.filter((i) => i.kind === "note").map((i) => i.note!);
      await moveNotes(dialog.kind === "moveNote" ? `move-note-${list[0].sourceId}` : "move-selection", list, target);
      setNameDialog(null);
    }
  };

  const confirmDelete = async () => {
    const dialog = confirm;
    if (dialog === null) return;
    const item = dialog.items[0];
    setConfirm(null);
    // The open tabs of the notes going save nothing until the deletion is over.
    const { notes } = stateRef.current;
    const going = dialog.items.flatMap((i) => (i.kind === "note" ? [i.sourceId!] : notes.filter((n) => isWithin(n.folderPath, i.path)).map((n) => n.sourceId)));
    noteDeletionStarting(going);
    try {
      if (dialog.kind === "deleteSelection") {
        await deleteSelection(dialog.items);
      } else if (dialog.kind === "deleteFolder") {
        const inside = notes.filter((n) => isWithin(n.folderPath, item.path)).map((n) => n.sourceId);
        await run(`delete-folder-${item.path}`, async () => {
          await gateway.deleteFolder(item.path);
          if (isWithin(stateRef.current.selectedFolder, item.path)) setSelectedFolder(ROOT);
          sourcesDeleted(inside, ROOT);
        });
      } else {
        const note = item.note!;
        await run(`delete-note-${note.sourceId}`, async () => {
          await gateway.deleteNote(note.sourceId);
          sourcesDeleted([note.sourceId], note.folderPath);
          if (stateRef.current.activeSourceId === note.sourceId) showEditor();
        });
      }
    } finally {
      noteDeletionEnded(going);
    }
  };

  const createFolder = async () => {
    const name = folderForm.name.trim();
    if (name === "") {
      folderForm.setOpen(false);
      return;
    }
    const ok = await run("create-folder", () => gateway.createFolder(name, selectedFolder));
    if (ok) {
      folderForm.setOpen(false);
      folderForm.setName("");
    }
  };

  return { nameDialog, setNameDialog, confirm, setConfirm, submitName, confirmDelete, createFolder };
}
