import { useCallback, type RefObject } from "react";
import { rangeSelection, type Row } from "./model";
import type { NoteOperations } from "./useNoteOperations";
import type { NotesSelection } from "./useNotesSelection";
import type { NotesTreeState } from "./useNotesTree";

export interface RowClick {
  shiftKey: boolean;
  ctrlKey: boolean;
  metaKey: boolean;
}

// A click on a row: the chevron opens or closes its folder, Shift extends the
// selection from the anchor, a note opens (in a new tab with Ctrl or Cmd), and
// a folder becomes the selected folder; choosing it again closes it.
export function useRowClick(tree: NotesTreeState, selection: NotesSelection, operations: NoteOperations, swallowClick: RefObject<boolean>) {
  const { rows, setCollapsed, toggleCollapsed } = tree;
  const { active, anchor, selectedFolder, setAnchor, setReleasedNote, setSelected, setSelectedFolder } = selection;
  const { openNote } = operations;
  // eslint-disable-next-line react-hooks/immutability -- a ref the caller hands over, which the compiler cannot see is one
  return useCallback(
    (row: Row, event: RowClick, onChevron: boolean) => {
      if (swallowClick.current) {
        // eslint-disable-next-line react-hooks/immutability -- a ref the caller hands over, which the compiler cannot see is one
        swallowClick.current = false;
        return;
      }
      if (onChevron && row.kind === "folder") {
        toggleCollapsed(row.path);
        return;
      }
      if (event.shiftKey && anchor !== null) {
        setSelected(rangeSelection(rows, anchor, row.id));
        return;
      }
      setSelected([row.id]);
      setAnchor(row.id);
      if (row.kind === "note") {
        openNote(row.note, event.ctrlKey || event.metaKey);
        return;
      }
      const wasSelected = selectedFolder === row.path;
      setReleasedNote(active.sourceId);
      setSelectedFolder(row.path);
      setCollapsed((set) => {
        const next = new Set(set);
        if (wasSelected && !set.has(row.path)) next.add(row.path);
        else next.delete(row.path);
        return next;
      });
    },
    [
      active.sourceId,
      anchor,
      openNote,
      rows,
      selectedFolder,
      setAnchor,
      setCollapsed,
      setReleasedNote,
      setSelected,
      setSelectedFolder,
      swallowClick,
      toggleCollapsed,
    ],
  );
}
