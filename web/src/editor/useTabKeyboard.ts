import { useEffect } from "react";
import { getModel, wantEditorFocus } from "./tabStore";
import * as tabs from "./tabs";

// Keyboard: tab switching, closing and a new note.
export function useTabKeyboard(enabled: boolean, activate: (key: string) => void, requestClose: (key: string) => Promise<void>, createNote: () => void) {
  useEffect(() => {
    const mac = /Mac/i.test(navigator.platform);
    const onKey = (event: KeyboardEvent) => {
      if (!enabled || event.defaultPrevented) return;
      const mod = mac ? event.metaKey : event.ctrlKey;
      const m = getModel();
      // Each shortcut shows another tab (or asks first), whose editor then takes the focus.
      const handled = () => {
        event.preventDefault();
        event.stopPropagation();
        wantEditorFocus();
      };
      // With Shift held the window system may send its own left-tab key, which
      // reaches the page without a key name; its code still says Tab.
      if (!mac && event.ctrlKey && (event.key === "Tab" || event.code === "Tab")) {
        handled();
        activate(tabs.adjacentKey(m, event.shiftKey ? -1 : 1));
        return;
      }
      if (!mod || event.altKey) return;
      if (event.shiftKey && (event.code === "BracketRight" || event.key === "}" || event.key === "]")) {
        handled();
        activate(tabs.adjacentKey(m, 1));
      } else if (event.shiftKey && (event.code === "BracketLeft" || event.key === "{" || event.key === "[")) {
        handled();
        activate(tabs.adjacentKey(m, -1));
      } else if (!event.shiftKey && /^Digit[1-9]$/.test(event.code)) {
        const key = tabs.keyByIndex(m, Number(event.code.slice(5)));
        handled();
        if (key !== undefined) activate(key);
      } else if (!event.shiftKey && event.key.toLowerCase() === "w") {
        handled();
        void requestClose(m.active);
      } else if (!event.shiftKey && event.key.toLowerCase() === "t") {
        handled();
        createNote();
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [activate, createNote, requestClose, enabled]);
}
