import { useEffect, useRef } from "react";
import type { SurfaceMenu } from "./surfaceProps";

// The editor's right-click menu: an internal link for the selected text, and
// Recall for the passage under the pointer.
export function SurfaceContextMenu({
  menu,
  label,
  onClose,
  onAddLink,
  recallLabel,
  onRecall,
}: {
  menu: NonNullable<SurfaceMenu>;
  label: string;
  onClose: () => void;
  onAddLink: () => void;
  recallLabel: string;
  onRecall?: () => void;
}) {
  const ref = useRef<HTMLDivElement>(null);
  // "Recall here" acts once per opening of the menu.
  const recalled = useRef(false);
  useEffect(() => {
    recalled.current = false;
  }, [menu]);
  useEffect(() => {
    const onDown = (event: MouseEvent) => {
      if (ref.current !== null && !ref.current.contains(event.target as Node)) onClose();
    };
    const onKey = (event: KeyboardEvent) => event.key === "Escape" && onClose();
    window.addEventListener("mousedown", onDown, true);
    window.addEventListener("keydown", onKey, true);
    ref.current?.querySelector("button")?.focus();
    return () => {
      window.removeEventListener("mousedown", onDown, true);
      window.removeEventListener("keydown", onKey, true);
    };
  }, [onClose]);
  return (
    <div ref={ref} className="editor-context-menu" role="menu" style={{ left: menu.x, top: menu.y }}>
      {menu.canLink && (
        <button type="button" role="menuitem" className="editor-context-menu__item" onClick={onAddLink}>
          {label}
        </button>
      )}
      {onRecall !== undefined && (
        <button
          type="button"
          role="menuitem"
          className="editor-context-menu__item"
          onClick={() => {
            if (recalled.current) return;
            recalled.current = true;
            onRecall();
          }}
        >
          {recallLabel}
        </button>
      )}
    </div>
  );
}
