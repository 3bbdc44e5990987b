import { useEffect, useState } from "react";
import { menuPosition } from "./workspaces";

export type OpenMenu = { rootPath: string; left: number; top: number; trigger: HTMLElement; anchor: { top: number; left: number } } | null;

// The one workspace menu open at a time, placed beside its trigger.
export function useWorkspaceMenu() {
  const [menu, setMenu] = useState<OpenMenu>(null);

  // The menu closes on a press outside it, Escape, scrolling and resizing.
  useEffect(() => {
    if (menu === null) return undefined;
    const close = () => setMenu(null);
    // A scroll that moved the trigger closes the menu; the event of one that
    // happened before it opened (it arrives a frame late) leaves it open.
    const onScroll = () => {
      const rect = menu.trigger.getBoundingClientRect();
      if (rect.top !== menu.anchor.top || rect.left !== menu.anchor.left) close();
    };
    const onPointer = (event: PointerEvent) => {
      if (!(event.target instanceof Element) || event.target.closest("[data-workspace-menu]") === null) close();
    };
    const onKey = (event: KeyboardEvent) => event.key === "Escape" && close();
    document.addEventListener("pointerdown", onPointer);
    document.addEventListener("keydown", onKey);
    window.addEventListener("scroll", onScroll, true);
    window.addEventListener("resize", close);
    return () => {
      document.removeEventListener("pointerdown", onPointer);
      document.removeEventListener("keydown", onKey);
      window.removeEventListener("scroll", onScroll, true);
      window.removeEventListener("resize", close);
    };
  }, [menu]);

  const openFor = (rootPath: string, trigger: HTMLElement) => {
    const rect = trigger.getBoundingClientRect();
    setMenu({
      rootPath,
      ...menuPosition(rect, { width: window.innerWidth, height: window.innerHeight }),
      trigger,
      anchor: { top: rect.top, left: rect.left },
    });
  };
  return { menu, setMenu, openFor };
}
