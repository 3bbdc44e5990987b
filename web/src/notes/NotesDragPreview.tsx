import { useI18n } from "../i18n/I18nProvider";
import { fileName, type FolderNode, ROOT } from "./model";
import type { Drag } from "./sidebarState";

// What follows the pointer while rows are dragged: what moves, and where to.
export function DragPreview({ drag, folders }: { drag: Drag; folders: Map<string, FolderNode> }) {
  const { t } = useI18n();
  const notes = drag.items.filter((i) => i.kind === "note");
  const title =
    drag.items.length > 1
      ? t("sidebar.notes.selection.drag.items", { count: drag.items.length })
      : notes.length === 1
        ? fileName(notes[0].path)
        : `${drag.items[0] === undefined ? "" : drag.items[0].path === ROOT ? ROOT : fileName(drag.items[0].path)}/`;
  const targetName =
    drag.target === null ? null : drag.target === ROOT ? t("sidebar.notes.tree.root") : `${folders.get(drag.target)?.name ?? fileName(drag.target)}/`;
  return (
    <div className="notes-drag-preview" style={{ left: drag.x + 14, top: drag.y + 14 }} aria-hidden>
      <span className="notes-drag-preview__plus">+</span>
      <span className="notes-drag-preview__text">
        <strong>{title}</strong>
        <span>{targetName === null ? t("sidebar.notes.selection.drag.ready") : t("sidebar.notes.selection.drag.moveTo", { folder: targetName })}</span>
      </span>
    </div>
  );
}
