import { useVirtualizer } from "@tanstack/react-virtual";
import { ChevronDown, ChevronRight, FileText, FileWarning, Folder, FolderOpen } from "lucide-react";
import { useRef } from "react";
import { useI18n } from "../i18n/I18nProvider";
import { type NoteSummary, ROOT_ROW, type Row } from "./model";
import type { Drag } from "./sidebarState";
import type { RowClick } from "./useRowClick";
import type { RowDrag } from "./useRowDrag";

interface NotesTreeViewProps {
  rows: Row[];
  collapsed: ReadonlySet<string>;
  // Notes whose front matter is not read: marked, and opening one says why.
  unreadable: ReadonlySet<string>;
  selectedSet: ReadonlySet<string>;
  // The row shown as the one the editor or the folder choice stands on.
  pressedRow: string | null;
  busy: string | null;
  drag: Drag | null;
  rowDrag: RowDrag;
  clickRow(row: Row, event: RowClick, onChevron: boolean): void;
  openContextMenu(row: Row, x: number, y: number): void;
  openNote(note: NoteSummary, newTab: boolean): void;
  closeMenu(): void;
}

// The rows of the tree, drawn as they scroll into view, with their pointer
// and keyboard handling.
export function NotesTreeView(props: NotesTreeViewProps) {
  const { rows, collapsed, unreadable, selectedSet, pressedRow, busy, drag, clickRow, openContextMenu, openNote, closeMenu } = props;
  const { onRowPress, lastButton } = props.rowDrag;
  const { t } = useI18n();
  const scrollRef = useRef<HTMLDivElement>(null);
  // eslint-disable-next-line react-hooks/incompatible-library -- TanStack Virtual's virtualizer cannot be memoized; this component is left uncompiled
  const virtualizer = useVirtualizer({ count: rows.length, getScrollElement: () => scrollRef.current, estimateSize: () => 28, overscan: 40 });

  const focusRow = (index: number) => {
    const row = rows[Math.max(0, Math.min(rows.length - 1, index))];
    if (row === undefined) return;
    virtualizer.scrollToIndex(rows.indexOf(row));
    requestAnimationFrame(() => scrollRef.current?.querySelector<HTMLElement>(`[data-row-id="${CSS.escape(row.id)}"]`)?.focus());
  };

  // One rendered row is always in the tab order: the pressed one when it is
  // drawn, else the first drawn (a pressed row scrolled out of the list is
  // not in the page, and Tab would pass the tree by).
  const drawn = virtualizer.getVirtualItems();
  const tabStop = drawn.some((virtual) => rows[virtual.index]?.id === pressedRow) ? pressedRow : (rows[drawn[0]?.index ?? -1]?.id ?? null);

  return (
    <div
      ref={scrollRef}
      className="notes-tree"
      role="tree"
      aria-multiselectable="true"
      aria-label={t("sidebar.notes.workspace.label")}
      data-dragging={drag !== null ? "true" : "false"}
      onScroll={closeMenu}
    >
      <div style={{ height: virtualizer.getTotalSize(), position: "relative" }}>
        {drawn.map((virtual) => {
          const row = rows[virtual.index];
          const isFolder = row.kind === "folder";
          const expanded = isFolder && !collapsed.has(row.path);
          const isRoot = row.id === ROOT_ROW;
          const label = isRoot ? t("sidebar.notes.tree.root") : isFolder ? `${row.name}/` : row.name;
          const disabled = isFolder && busy === `rename-folder-${row.path}`;
          return (
            <div
              key={row.id}
              role="treeitem"
              tabIndex={row.id === tabStop ? 0 : -1}
              className={`notes-row notes-row--${row.kind}`}
              data-row-id={row.id}
              data-path={isFolder ? row.path : row.note.filePath}
              data-selected={selectedSet.has(row.id) ? "true" : "false"}
              data-drop-target={drag !== null && isFolder && drag.target === row.path ? "true" : "false"}
              aria-selected={selectedSet.has(row.id)}
              aria-expanded={isFolder && row.hasChildren ? expanded : undefined}
              aria-current={pressedRow === row.id ? "true" : undefined}
              aria-level={row.depth + 1}
              aria-disabled={disabled || undefined}
              title={row.kind === "note" ? row.name : undefined}
              style={{ transform: `translateY(${virtual.start}px)`, paddingInlineStart: 4 + row.depth * 14 }}
              onPointerDown={(event) => onRowPress(row, event)}
              onMouseDown={(event) => onRowPress(row, event)}
              onClick={(event) => {
                // Only the primary button chooses; a secondary press opens the menu alone.
                if (disabled || event.button !== 0 || lastButton.current !== 0) return;
                const onChevron = (event.target as HTMLElement).closest(".notes-row__chevron") !== null;
                clickRow(row, event, onChevron);
              }}
              onContextMenu={(event) => {
                event.preventDefault();
                openContextMenu(row, event.clientX, event.clientY);
              }}
              onKeyDown={(event) => {
                const index = virtual.index;
                if (event.key === "ArrowDown") focusRow(index + 1);
                else if (event.key === "ArrowUp") focusRow(index - 1);
                else if ((event.key === "ArrowRight" && isFolder && !expanded) || (event.key === "ArrowLeft" && isFolder && expanded)) {
                  clickRow(row, { shiftKey: false, ctrlKey: false, metaKey: false }, true);
                } else if (event.key === "Enter" && row.kind === "note" && (event.ctrlKey || event.metaKey)) openNote(row.note, true);
                else if (event.key === "Enter" || event.key === " ") clickRow(row, { shiftKey: event.shiftKey, ctrlKey: false, metaKey: false }, false);
                else if (event.key === "ContextMenu" || (event.key === "F10" && event.shiftKey)) {
                  const box = event.currentTarget.getBoundingClientRect();
                  openContextMenu(row, box.left + 16, box.bottom);
                } else return;
                event.preventDefault();
              }}
            >
              {isFolder ? (
                <span className="notes-row__chevron" aria-hidden>
                  {row.hasChildren ? expanded ? <ChevronDown size={14} /> : <ChevronRight size={14} /> : null}
                </span>
              ) : (
                <span className="notes-row__chevron" aria-hidden />
              )}
              {isFolder ? expanded ? <FolderOpen aria-hidden size={14} /> : <Folder aria-hidden size={14} /> : <FileText aria-hidden size={14} />}
              <span className="notes-row__label">{label}</span>
              {row.kind === "note" && unreadable.has(row.note.sourceId) && (
                <span className="notes-row__unreadable" role="img" aria-label={t("sidebar.notes.row.unreadable")} title={t("sidebar.notes.row.unreadable")}>
                  <FileWarning aria-hidden size={14} />
                </span>
              )}
              {isFolder && row.folder?.folderPolicy === "MemoOnly" && <span className="notes-pill">{t("sidebar.notes.folder.policy.memoPill")}</span>}
              {isFolder && row.folder?.deeperThanShown === true && (
                <span className="notes-pill notes-pill--deeper" title={t("sidebar.notes.folder.deeperTitle")}>
                  {t("sidebar.notes.folder.deeperPill")}
                </span>
              )}
            </div>
          );
        })}
      </div>
    </div>
  );
}
