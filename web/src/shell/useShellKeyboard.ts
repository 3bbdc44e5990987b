import { useEffect, useRef } from "react";
import type { ShellPreferences } from "../ipc/storage";
import { fontScaleShortcut, historyShortcut, isMacPlatform, isTextField, nextFontScale } from "./keyboard";

// The window's own shortcuts: the font scale (set on the document root, for
// every size in the style sheet) and back and forward.
export function useShellKeyboard(
  fontScale: number,
  updatePreferences: (change: Partial<ShellPreferences>) => void,
  goThroughHistory: (move: "back" | "forward") => void,
) {
  useEffect(() => {
    document.documentElement.style.setProperty("--font-scale", String(fontScale));
  }, [fontScale]);

  const fontScaleRef = useRef(fontScale);
  // eslint-disable-next-line react-hooks/refs -- keeps the latest value for callbacks and effects that outlive this render
  fontScaleRef.current = fontScale;
  useEffect(() => {
    const mac = isMacPlatform(navigator as Navigator & { userAgentData?: { platform?: string } });
    const onKeyDown = (event: KeyboardEvent) => {
      const fontChange = fontScaleShortcut(event);
      if (fontChange !== null) {
        event.preventDefault();
        event.stopPropagation();
        const scale = nextFontScale(fontScaleRef.current, fontChange);
        if (scale !== fontScaleRef.current) updatePreferences({ fontScale: scale });
        return;
      }
      const move = historyShortcut(event, mac, isTextField(document.activeElement));
      if (move === null) return;
      event.preventDefault();
      event.stopPropagation();
      goThroughHistory(move);
    };
    window.addEventListener("keydown", onKeyDown, { capture: true });
    return () => window.removeEventListener("keydown", onKeyDown, { capture: true });
  }, [goThroughHistory, updatePreferences]);
}
