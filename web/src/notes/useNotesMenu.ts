import { useCallback, useState } from "react";
import { itemOf, ROOT_ROW, type Row } from "./model";
import type { MenuState } from "./sidebarState";
import type { NotesSelection } from "./useNotesSelection";
import type { NotesTreeState } from "./useNotesTree";

// The right-click menu of a row: it acts on the selection when the row is in
// it, else on the row alone, which becomes the selection.
export function useNotesMenu(tree: NotesTreeState, selection: NotesSelection, closeFolderForm: () => void) {
  const { rowById } = tree;
  const { selected, selectedSet, selectRowUnlessSelected } = selection;
  const [menu, setMenu] = useState<MenuState>(null);
  const closeMenu = useCallback(() => setMenu(null), []);

  const openContextMenu = useCallback(
    (row: Row, x: number, y: number) => {
      if (row.id === ROOT_ROW) return;
      const ids = selectRowUnlessSelected(row.id, selected, selectedSet);
      const items = ids.flatMap((id) => {
        const r = rowById.get(id);
        return r === undefined ? [] : [itemOf(r)];
      });
      closeFolderForm();
      setMenu({ x, y, items });
    },
    [closeFolderForm, rowById, selectRowUnlessSelected, selected, selectedSet],
  );

  return { menu, closeMenu, openContextMenu };
}

// The new-folder form under the header.
export function useFolderForm() {
  const [open, setOpen] = useState(false);
  const [name, setName] = useState("");
  const close = useCallback(() => setOpen(false), []);
  return { open, setOpen, close, name, setName };
}

export type FolderForm = ReturnType<typeof useFolderForm>;
