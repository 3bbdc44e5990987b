import { useCallback, useEffect, useRef, useState } from "react";
import type { MessageKey } from "../i18n/catalog";
import { useI18n } from "../i18n/I18nProvider";
import { errorText } from "../ipc/errors";
import type { NotesGateway } from "./gateway";
import { fileName, itemOf, parentOf, planDrop, relocated, type Row, type SelectionItem } from "./model";
import type { Drag } from "./sidebarState";
import type { NoteOperations } from "./useNoteOperations";
import type { NotesSelection } from "./useNotesSelection";
import type { NotesTreeState } from "./useNotesTree";

interface Press {
  rowId: string;
  x: number;
  y: number;
}

// A press moves this far before it becomes a drag.
export const DRAG_DISTANCE = 5;

// Dragging rows onto a folder: a press on a row that moves far enough drags
// the selection (or that row alone); letting go over a row moves what is
// dragged into that row's folder, as the model's drop plan allows.
export function useRowDrag(gateway: NotesGateway, tree: NotesTreeState, selection: NotesSelection, operations: NoteOperations, closeMenu: () => void) {
  const { t } = useI18n();
  const { rowById } = tree;
  const { selected, selectedSet, selectRowUnlessSelected, setSelectedFolder } = selection;
  const { failToast, moveNotes, noteMutated, run, stateRef } = operations;
  const [drag, setDrag] = useState<Drag | null>(null);
  // The click that ends a drag chooses nothing.
  const swallowClick = useRef(false);
  const press = useRef<Press | null>(null);
  const dragRef = useRef<Drag | null>(null);
  // eslint-disable-next-line react-hooks/refs -- keeps the latest value for callbacks and effects that outlive this render
  dragRef.current = drag;
  const dropTargetAt = (x: number, y: number): string | null => {
    const element = (document.elementFromPoint(x, y) as HTMLElement | null)?.closest<HTMLElement>("[data-row-id]");
    const row = element?.dataset.rowId === undefined ? undefined : rowById.get(element.dataset.rowId);
    if (row === undefined) return null;
    return row.kind === "folder" ? row.path : row.note.folderPath;
  };
  const rowsRef = useRef({ rowById, selectedSet, selected, selectRowUnlessSelected });
  // eslint-disable-next-line react-hooks/refs -- keeps the latest value for callbacks and effects that outlive this render
  rowsRef.current = { rowById, selectedSet, selected, selectRowUnlessSelected };
  const dropTargetRef = useRef(dropTargetAt);
  // eslint-disable-next-line react-hooks/refs -- keeps the latest value for callbacks and effects that outlive this render
  dropTargetRef.current = dropTargetAt;

  const drop = useCallback(
    async (items: SelectionItem[], target: string) => {
      const plan = planDrop(items, target);
      if (plan.kind === "nothing") return;
      if (plan.kind === "refuse") {
        failToast(t(`sidebar.notes.selection.drag.${plan.reason}` as MessageKey));
        return;
      }
      if (plan.kind === "moveNotes") {
        await moveNotes("move-selection", plan.notes, target);
        return;
      }
      await run(
        `move-folder-${plan.path}`,
        async () => {
          const result = await gateway.moveFolder(plan.path, target).catch((error: unknown) => {
            throw /not available/i.test(errorText(error, "")) ? t("sidebar.notes.selection.drag.folderUnsupported") : error;
          });
          const newPath = result.newPath || `${target}/${fileName(plan.path)}`;
          setSelectedFolder((folder) => relocated(folder, plan.path, newPath));
          const list = stateRef.current.notes;
          for (const change of result.changedNotes) {
            const note = list.find((n) => n.filePath === change.oldPath);
            if (note !== undefined) noteMutated({ ...note, filePath: change.newPath, folderPath: parentOf(change.newPath) });
          }
        },
        "sidebar.notes.error.invalidFolderMoveTarget",
      );
    },
    [failToast, gateway, moveNotes, noteMutated, run, setSelectedFolder, stateRef, t],
  );

  useEffect(() => {
    const onMove = (event: PointerEvent | MouseEvent) => {
      const p = press.current;
      if (p === null) return;
      const current = dragRef.current;
      if (current === null) {
        if (Math.hypot(event.clientX - p.x, event.clientY - p.y) < DRAG_DISTANCE) return;
        const { rowById: byId, selectedSet: chosen, selected: list, selectRowUnlessSelected: choose } = rowsRef.current;
        const ids = choose(p.rowId, list, chosen);
        const items = ids.flatMap((id) => (byId.get(id) === undefined ? [] : [itemOf(byId.get(id)!)]));
        closeMenu();
        setDrag({ items, x: event.clientX, y: event.clientY, target: dropTargetRef.current(event.clientX, event.clientY) });
        return;
      }
      setDrag({ ...current, x: event.clientX, y: event.clientY, target: dropTargetRef.current(event.clientX, event.clientY) });
    };
    const onUp = (event: PointerEvent | MouseEvent) => {
      if (press.current === null) return;
      press.current = null;
      const current = dragRef.current;
      if (current === null) return;
      swallowClick.current = true;
      setTimeout(() => {
        swallowClick.current = false;
      }, 0);
      setDrag(null);
      const target = dropTargetRef.current(event.clientX, event.clientY);
      if (target !== null) void drop(current.items, target);
    };
    const onCancel = () => {
      press.current = null;
      setDrag(null);
    };
    window.addEventListener("pointermove", onMove);
    window.addEventListener("mousemove", onMove);
    window.addEventListener("pointerup", onUp);
    window.addEventListener("mouseup", onUp);
    window.addEventListener("pointercancel", onCancel);
    return () => {
      window.removeEventListener("pointermove", onMove);
      window.removeEventListener("mousemove", onMove);
      window.removeEventListener("pointerup", onUp);
      window.removeEventListener("mouseup", onUp);
      window.removeEventListener("pointercancel", onCancel);
    };
  }, [closeMenu, drop]);

  // The button of the last press on a row: some drivers follow a secondary
  // press with a click, which must not choose the row.
  const lastButton = useRef(0);
  const onRowPress = (row: Row, event: { button: number; clientX: number; clientY: number; target: EventTarget }) => {
    lastButton.current = event.button;
    if (event.button !== 0 || press.current !== null) return;
    if ((event.target as HTMLElement).closest(".notes-row__chevron") !== null) return;
    press.current = { rowId: row.id, x: event.clientX, y: event.clientY };
  };

  return { drag, swallowClick, lastButton, onRowPress };
}

export type RowDrag = ReturnType<typeof useRowDrag>;
