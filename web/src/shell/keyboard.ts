// The page's own shortcuts, decided from the key press alone so they can be
// tested without a browser.

export interface KeyPress {
  key: string;
  code: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

export interface PlatformInfo {
  platform?: string;
  userAgentData?: { platform?: string };
}

// The newer platform field when it is present and not empty, else the classic one.
export function isMacPlatform(navigatorLike: PlatformInfo | undefined): boolean {
  const modern = navigatorLike?.userAgentData?.platform;
  const platform = modern !== undefined && modern !== "" ? modern : (navigatorLike?.platform ?? "");
  return /mac/i.test(platform);
}

export type HistoryMove = "back" | "forward";

// Back: Mod+[ or Alt+Left; forward: Mod+] or Alt+Right. The arrows are left
// to a text field that has the focus, the bracket chords are not.
export function historyShortcut(press: KeyPress, mac: boolean, inTextField: boolean): HistoryMove | null {
  const mod = mac ? press.metaKey : press.ctrlKey;
  const otherMod = mac ? press.ctrlKey : press.metaKey;
  if (mod && !otherMod && !press.shiftKey && !press.altKey) {
    if (press.key === "[" || press.code === "BracketLeft") return "back";
    if (press.key === "]" || press.code === "BracketRight") return "forward";
  }
  if (press.altKey && !press.ctrlKey && !press.metaKey && !inTextField) {
    if (press.key === "ArrowLeft") return "back";
    if (press.key === "ArrowRight") return "forward";
  }
  return null;
}

export const FONT_SCALE_MIN = 0.85;
export const FONT_SCALE_MAX = 1.25;
const FONT_SCALE_STEP = 0.05;

export type FontScaleChange = "larger" | "smaller" | "reset";

export function fontScaleShortcut(press: KeyPress): FontScaleChange | null {
  if (!press.ctrlKey && !press.metaKey) return null;
  if (press.key === "+" || press.key === "=") return "larger";
  if (press.key === "-" || press.key === "_") return "smaller";
  if (press.key === "0" || press.code === "Digit0" || press.code === "Numpad0") return "reset";
  return null;
}

export function nextFontScale(scale: number, change: FontScaleChange): number {
  const raw =
    change === "reset" ? 1 : change === "larger" ? Math.min(FONT_SCALE_MAX, scale + FONT_SCALE_STEP) : Math.max(FONT_SCALE_MIN, scale - FONT_SCALE_STEP);
  return Math.round(raw * 100) / 100;
}

export function isTextField(element: Element | null): boolean {
  if (element === null) return false;
  const tag = element.tagName.toLowerCase();
  if (tag === "textarea") return true;
  if (tag === "input") {
    const type = (element.getAttribute("type") ?? "text").toLowerCase();
    return !["button", "checkbox", "radio", "submit", "reset", "range", "color", "file", "image"].includes(type);
  }
  return (element as HTMLElement).isContentEditable === true;
}
