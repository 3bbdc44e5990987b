import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { useI18n } from "../i18n/I18nProvider";
import { type FolderNode, menuPosition, ROOT, type SelectionItem } from "./model";
import type { MenuState } from "./sidebarState";

interface ContextMenuProps {
  menu: NonNullable<MenuState>;
  busy: string | null;
  folders: Map<string, FolderNode>;
  onClose(): void;
  onNewNoteHere(path: string): void;
  onRename(item: SelectionItem): void;
  onMove(items: SelectionItem[]): void;
  onDuplicate(item: SelectionItem): void;
  onDelete(items: SelectionItem[]): void;
  onPolicy(item: SelectionItem, makeMemoOnly: boolean): void;
}

// The right-click menu: kept inside the window, closed by a press outside it,
// Escape, scrolling or the window losing focus.
export function ContextMenu({ menu, busy, folders, onClose, onNewNoteHere, onRename, onMove, onDuplicate, onDelete, onPolicy }: ContextMenuProps) {
  const { t } = useI18n();
  const ref = useRef<HTMLDivElement>(null);
  const [position, setPosition] = useState({ left: menu.x, top: menu.y, maxWidth: 220, maxHeight: window.innerHeight - 16 });
  const items = menu.items.filter((i) => !(i.kind === "folder" && i.path === ROOT));
  const single = items.length === 1 ? items[0] : null;

  useLayoutEffect(() => {
    const box = ref.current?.getBoundingClientRect();
    setPosition(menuPosition(menu.x, menu.y, box?.width ?? 220, box?.height ?? 0, window.innerWidth, window.innerHeight));
    ref.current?.querySelector<HTMLElement>("[role=menuitem]:not([disabled])")?.focus();
  }, [menu]);

  useEffect(() => {
    const onPress = (event: MouseEvent) => {
      if (ref.current !== null && !ref.current.contains(event.target as Node)) onClose();
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") {
        event.preventDefault();
        onClose();
      }
    };
    window.addEventListener("mousedown", onPress, true);
    window.addEventListener("keydown", onKey, true);
    window.addEventListener("scroll", onClose, true);
    window.addEventListener("blur", onClose);
    return () => {
      window.removeEventListener("mousedown", onPress, true);
      window.removeEventListener("keydown", onKey, true);
      window.removeEventListener("scroll", onClose, true);
      window.removeEventListener("blur", onClose);
    };
  }, [onClose]);

  const entries: { key: string; label: string; busyKey: string; danger?: boolean; act(): void }[] = [];
  if (single === null) {
    if (items.length > 0 && items.every((i) => i.kind === "note")) {
      entries.push({
        key: "move-selection",
        label: t("sidebar.notes.selection.move.action", { count: items.length }),
        busyKey: "move-selection",
        act: () => onMove(items),
      });
    }
    entries.push({
      key: "delete-selection",
      label: t("sidebar.notes.selection.delete.action"),
      busyKey: "delete-selection",
      danger: true,
      act: () => onDelete(items),
    });
  } else if (single.kind === "folder") {
    const memo = folders.get(single.path)?.folderPolicy === "MemoOnly";
    entries.push(
      { key: "new-note", label: t("sidebar.notes.folder.newNoteHere.action"), busyKey: "", act: () => onNewNoteHere(single.path) },
      { key: "rename-folder", label: t("sidebar.notes.folder.rename.action"), busyKey: `rename-folder-${single.path}`, act: () => onRename(single) },
      memo
        ? {
            key: "clear-policy",
            label: t("sidebar.notes.folder.policy.clearMemoOnly.action"),
            busyKey: `clear-folder-policy-${single.path}`,
            act: () => onPolicy(single, false),
          }
        : {
            key: "set-policy",
            label: t("sidebar.notes.folder.policy.makeMemoOnly.action"),
            busyKey: `set-folder-policy-${single.path}`,
            act: () => onPolicy(single, true),
          },
      {
        key: "delete-folder",
        label: t("sidebar.notes.folder.delete.action"),
        busyKey: `delete-folder-${single.path}`,
        danger: true,
        act: () => onDelete([single]),
      },
    );
  } else {
    const id = single.sourceId ?? "";
    entries.push(
      { key: "rename-note", label: t("sidebar.notes.note.context.rename.action"), busyKey: `rename-note-${id}`, act: () => onRename(single) },
      { key: "delete-note", label: t("sidebar.notes.note.context.delete.action"), busyKey: `delete-note-${id}`, danger: true, act: () => onDelete([single]) },
      { key: "move-note", label: t("sidebar.notes.note.context.move.action"), busyKey: `move-note-${id}`, act: () => onMove([single]) },
      { key: "duplicate-note", label: t("sidebar.notes.note.context.duplicate.action"), busyKey: `duplicate-note-${id}`, act: () => onDuplicate(single) },
    );
  }

  const moveFocus = (step: number) => {
    const buttons = [...(ref.current?.querySelectorAll<HTMLElement>("[role=menuitem]:not([disabled])") ?? [])];
    const at = buttons.indexOf(document.activeElement as HTMLElement);
    buttons[(at + step + buttons.length) % buttons.length]?.focus();
  };

  return (
    <div
      ref={ref}
      className="notes-context-menu"
      role="menu"
      aria-label={t(single?.kind === "folder" ? "sidebar.notes.menu.folder" : "sidebar.notes.menu.note")}
      style={{ left: position.left, top: position.top, maxWidth: position.maxWidth, maxHeight: position.maxHeight }}
      onKeyDown={(event) => {
        if (event.key === "ArrowDown") moveFocus(1);
        else if (event.key === "ArrowUp") moveFocus(-1);
        else return;
        event.preventDefault();
      }}
    >
      {entries.map((entry) => (
        <button
          key={entry.key}
          type="button"
          role="menuitem"
          className={`notes-context-menu__item${entry.danger === true ? " notes-context-menu__item--danger" : ""}`}
          data-action={entry.key}
          disabled={entry.busyKey !== "" && busy === entry.busyKey}
          onClick={() => {
            onClose();
            entry.act();
          }}
        >
          {entry.label}
        </button>
      ))}
    </div>
  );
}
