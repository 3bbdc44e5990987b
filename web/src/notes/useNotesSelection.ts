import { useCallback, useEffect, useMemo, useState, useSyncExternalStore } from "react";
import { getModel, subscribe } from "../editor/tabStore";
import type { ShellServices, ShellView } from "../shell/services";
import { noteRowId, parentOf, ROOT } from "./model";
import type { NotesTreeState } from "./useNotesTree";

// What the sidebar has chosen: the selected rows with their anchor for range
// selection, the selected folder the shell holds, and the note the editor
// shows (which leads the selection while it counts).
export function useNotesSelection(shell: ShellServices, view: ShellView, tree: NotesTreeState) {
  const { notes, rowById, setCollapsed } = tree;
  const tabModel = useSyncExternalStore(subscribe, getModel);
  const active = useMemo(
    () => ({
      sourceId: tabModel.active.startsWith("note:") ? tabModel.active.slice(5) : null,
      folderPath: tabModel.states[tabModel.active]?.draft.folderPath ?? ROOT,
    }),
    [tabModel],
  );
  // Choosing a folder lets go of the active note for the sidebar, though its
  // tab stays open; the next note the editor shows counts again.
  const [releasedNote, setReleasedNote] = useState<string | null>(null);
  const activeSourceId = active.sourceId !== null && active.sourceId === releasedNote ? null : active.sourceId;
  // eslint-disable-next-line react-hooks/set-state-in-effect -- resets with the input it follows, in the same commit as before
  useEffect(() => setReleasedNote(null), [active.sourceId]);

  const [selected, setSelected] = useState<readonly string[]>([]);
  const [anchor, setAnchor] = useState<string | null>(null);
  const [selectedFolder, setSelectedFolder] = useState(() => view.navigation.selectedFolderPath || active.folderPath || ROOT);
  const selectedSet = useMemo(() => new Set(selected), [selected]);

  // The shell holds the selected folder: it moves with the editor tab shown and
  // with back and forward, and learns every folder chosen here.
  const shellFolder = view.navigation.selectedFolderPath;
  // eslint-disable-next-line react-hooks/set-state-in-effect -- resets with the input it follows, in the same commit as before
  useEffect(() => setSelectedFolder(shellFolder), [shellFolder]);
  useEffect(() => shell.onFolderPathChange(selectedFolder), [shell, selectedFolder]);

  // The selected folder's ancestors open.
  useEffect(() => {
    setCollapsed((set) => {
      const next = new Set(set);
      let changed = false;
      for (let at = selectedFolder; ; at = parentOf(at)) {
        if (next.delete(at)) changed = true;
        if (at === ROOT || !at.includes("/")) break;
      }
      return changed ? next : set;
    });
  }, [selectedFolder, setCollapsed]);

  useEffect(() => {
    if (activeSourceId === null) return;
    const note = notes.find((n) => n.sourceId === activeSourceId);
    if (note === undefined) return;
    // eslint-disable-next-line react-hooks/set-state-in-effect -- the shell's active note becomes the selection as soon as it changes
    setSelected([noteRowId(activeSourceId)]);
    setAnchor(noteRowId(activeSourceId));
    setSelectedFolder(note.folderPath);
  }, [activeSourceId, notes]);

  // Rows that are no longer visible leave the selection.
  useEffect(() => {
    // eslint-disable-next-line react-hooks/set-state-in-effect -- the selection drops rows the tree no longer has as soon as it changes
    setSelected((list) => {
      const kept = list.filter((id) => rowById.has(id));
      return kept.length === list.length ? list : kept;
    });
    setAnchor((id) => (id !== null && !rowById.has(id) ? null : id));
  }, [rowById]);

  // Makes `id` the only selected row unless it is selected already; answers
  // the rows selected then.
  const selectRowUnlessSelected = useCallback((id: string, current: readonly string[], currentSet: ReadonlySet<string>): readonly string[] => {
    if (currentSet.has(id)) return current;
    setSelected([id]);
    setAnchor(id);
    return [id];
  }, []);

  return {
    active,
    activeSourceId,
    setReleasedNote,
    selected,
    setSelected,
    selectedSet,
    anchor,
    setAnchor,
    selectedFolder,
    setSelectedFolder,
    selectRowUnlessSelected,
  };
}

export type NotesSelection = ReturnType<typeof useNotesSelection>;
