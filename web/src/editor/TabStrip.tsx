import { ChevronLeft, ChevronRight, X } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import { useI18n } from "../i18n/I18nProvider";
import * as tabs from "./tabs";

// The row of editor tabs: choosing, closing and dragging them into another
// order, with scroll buttons where tabs lie hidden.
export function TabStrip({
  model: m,
  onSelect,
  onClose,
  onMove,
}: {
  model: tabs.TabModel;
  onSelect: (key: string) => void;
  onClose: (key: string) => void;
  onMove: (dragged: string, target: string, side: "before" | "after") => void;
}) {
  const { t } = useI18n();
  const mac = /Mac/i.test(navigator.platform);
  const folders = useMemo(() => tabs.tabFolders(m), [m]);
  const drag = useRef<{ key: string; x: number; y: number; moved: boolean } | null>(null);
  const [target, setTarget] = useState<{ key: string; side: "before" | "after" } | null>(null);
  const swallowClick = useRef(false);

  const onPointerDown = (event: ReactPointerEvent<HTMLDivElement>, key: string) => {
    if ((event.target as HTMLElement).closest(".editor-tab__close") !== null || event.button !== 0) return;
    drag.current = { key, x: event.clientX, y: event.clientY, moved: false };
  };
  const onPointerMove = (event: ReactPointerEvent<HTMLDivElement>) => {
    const d = drag.current;
    if (d === null) return;
    if (!d.moved && Math.hypot(event.clientX - d.x, event.clientY - d.y) < 6) return;
    d.moved = true;
    const under = (document.elementFromPoint(event.clientX, event.clientY) as HTMLElement | null)?.closest<HTMLElement>("[data-tab-key]");
    const key = under?.dataset.tabKey;
    if (under == null || key === undefined || key === d.key) {
      setTarget(null);
      return;
    }
    const box = under.getBoundingClientRect();
    setTarget({ key, side: event.clientX < box.left + box.width / 2 ? "before" : "after" });
  };
  const onPointerUp = () => {
    const d = drag.current;
    drag.current = null;
    if (d?.moved === true) {
      swallowClick.current = true;
      if (target !== null) onMove(d.key, target.key, target.side);
    }
    setTarget(null);
  };

  // A scroll button shows at each end where tabs lie hidden (more than a
  // pixel), looked at again on every scroll, resize and change of the tabs.
  const strip = useRef<HTMLDivElement>(null);
  const [hidden, setHidden] = useState({ before: false, after: false });
  // The tabs cut by the strip's edge: their cross, half drawn beside a scroll
  // arrow, would read as a second arrow, so it is not drawn.
  const [clipped, setClipped] = useState("");
  const check = useCallback(() => {
    const element = strip.current;
    if (element === null) return;
    const next = tabs.hiddenEnds(element.scrollLeft, element.scrollWidth, element.clientWidth);
    setHidden((shown) => (shown.before === next.before && shown.after === next.after ? shown : next));
    const box = element.getBoundingClientRect();
    const cut = [...element.querySelectorAll<HTMLElement>("[data-tab-key]")]
      .filter((tab) => {
        const r = tab.getBoundingClientRect();
        return r.right > box.left + 1 && r.left < box.right - 1 && (r.left < box.left - 1 || r.right > box.right + 1);
      })
      .map((tab) => tab.dataset.tabKey)
      .join("\n");
    setClipped(cut);
  }, []);
  const clippedKeys = useMemo(() => new Set(clipped.split("\n")), [clipped]);
  useEffect(() => {
    const element = strip.current;
    if (element === null) return;
    check();
    const observer = new ResizeObserver(check);
    observer.observe(element);
    window.addEventListener("resize", check);
    return () => {
      observer.disconnect();
      window.removeEventListener("resize", check);
    };
  }, [check, m.order.length]);
  // The active tab is brought into view whenever it or the list changes.
  useEffect(() => {
    const element = strip.current?.querySelector<HTMLElement>('[data-active="true"]');
    element?.scrollIntoView({ block: "nearest", inline: "nearest" });
    check();
  }, [check, m.active, m.order]);
  const scrollBy = (direction: 1 | -1) => {
    const element = strip.current;
    if (element === null) return;
    element.scrollBy({ left: direction * tabs.scrollStep(element.clientWidth), behavior: "smooth" });
    setTimeout(check, 180);
  };

  return (
    <div className="editor-tabs-bar">
      {hidden.before && (
        <button
          type="button"
          className="icon-button editor-tabs__scroll"
          aria-label={t("screen.textEditor.tabs.scrollLeft")}
          title={t("screen.textEditor.tabs.scrollLeft")}
          onClick={() => scrollBy(-1)}
        >
          <ChevronLeft aria-hidden size={14} />
        </button>
      )}
      <div
        ref={strip}
        className="editor-tabs"
        role="tablist"
        aria-label={t("screen.textEditor.tabs.label")}
        onScroll={check}
        onPointerMove={onPointerMove}
        onPointerUp={onPointerUp}
        onPointerLeave={onPointerUp}
      >
        {m.order.map((key) => {
          const state = m.states[key];
          if (state === undefined) return null;
          const label = tabs.tabLabel(state);
          const folder = folders[key];
          const named = folder === undefined ? label : `${label} (${folder})`;
          // An untouched new note has nothing to lose, so it carries no mark.
          const dirty = state.saveStatus === "unsaved" && !tabs.isUntouchedNewTab(state);
          const active = key === m.active;
          return (
            <div
              key={m.instances[key] ?? key}
              role="tab"
              tabIndex={active ? 0 : -1}
              aria-selected={active}
              aria-keyshortcuts={mac ? "Meta+W" : "Control+W"}
              className="editor-tab"
              data-tab-key={key}
              data-active={active ? "true" : "false"}
              data-dirty={dirty ? "true" : "false"}
              data-drop={target?.key === key ? target.side : undefined}
              data-clipped={clippedKeys.has(key) ? "true" : undefined}
              title={state.draft.filePath ?? named}
              onPointerDown={(event) => onPointerDown(event, key)}
              onClick={() => {
                if (swallowClick.current) {
                  swallowClick.current = false;
                  return;
                }
                onSelect(key);
              }}
              onKeyDown={(event) => {
                if (event.key === "Enter" || event.key === " ") {
                  event.preventDefault();
                  onSelect(key);
                }
              }}
            >
              <span className="editor-tab__label">{label}</span>
              {folder !== undefined && (
                <span className="editor-tab__folder">
                  <span className="visually-hidden"> (</span>
                  {folder}
                  <span className="visually-hidden">)</span>
                </span>
              )}
              {dirty && <span className="editor-tab__dirty" role="img" aria-label={t("screen.textEditor.tabs.unsaved")} />}
              {/* A control inside a tab is one an assistive technology cannot reach, so the
                  cross is for the pointer only; the keyboard closes the tab with the shortcut
                  the tab announces. */}
              <span
                className="icon-button editor-tab__close"
                aria-hidden
                title={`${t("screen.textEditor.tabs.close")} ${named}`}
                onClick={(event) => {
                  event.stopPropagation();
                  onClose(key);
                }}
              >
                <X aria-hidden size={12} />
              </span>
            </div>
          );
        })}
      </div>
      {hidden.after && (
        <button
          type="button"
          className="icon-button editor-tabs__scroll"
          aria-label={t("screen.textEditor.tabs.scrollRight")}
          title={t("screen.textEditor.tabs.scrollRight")}
          onClick={() => scrollBy(1)}
        >
          <ChevronRight aria-hidden size={14} />
        </button>
      )}
    </div>
  );
}
