import { describe, expect, it } from "vitest";
import { fontScaleShortcut, historyShortcut, isMacPlatform, nextFontScale, type KeyPress } from "./keyboard";

const press = (key: string, mods: Partial<KeyPress> = {}): KeyPress => ({
  key,
  code: "",
  ctrlKey: false,
  metaKey: false,
  altKey: false,
  shiftKey: false,
  ...mods,
});

describe("history keys", () => {
  it.each([
    ["Ctrl+[ elsewhere", press("[", { ctrlKey: true }), false, false, "back"],
    ["Ctrl+] elsewhere", press("]", { ctrlKey: true }), false, false, "forward"],
    ["Ctrl+[ by key code", press("Escape", { ctrlKey: true, code: "BracketLeft" }), false, false, "back"],
    ["Ctrl+[ in a text field", press("[", { ctrlKey: true }), false, true, "back"],
    ["Command+[ on a Mac", press("[", { metaKey: true }), true, false, "back"],
    ["Control+[ on a Mac", press("[", { ctrlKey: true }), true, false, null],
    ["Ctrl+Shift+[", press("[", { ctrlKey: true, shiftKey: true }), false, false, null],
    ["Ctrl+Alt+]", press("]", { ctrlKey: true, altKey: true }), false, false, null],
    ["Alt+Left", press("ArrowLeft", { altKey: true }), false, false, "back"],
    ["Alt+Right", press("ArrowRight", { altKey: true }), true, false, "forward"],
    ["Alt+Left in a text field", press("ArrowLeft", { altKey: true }), false, true, null],
    ["Ctrl+Alt+Left", press("ArrowLeft", { altKey: true, ctrlKey: true }), false, false, null],
    ["plain [", press("["), false, false, null],
  ] as const)("%s", (_name, key, mac, inText, expected) => {
    expect(historyShortcut(key, mac, inText)).toBe(expected);
  });

  it("tells a Mac from the newer platform field first", () => {
    expect(isMacPlatform({ platform: "MacIntel" })).toBe(true);
    expect(isMacPlatform({ platform: "MacIntel", userAgentData: { platform: "Linux" } })).toBe(false);
    expect(isMacPlatform({ platform: "Linux x86_64", userAgentData: { platform: "" } })).toBe(false);
  });
});

describe("font scale keys", () => {
  it.each([
    [press("=", { ctrlKey: true }), "larger"],
    [press("+", { metaKey: true, shiftKey: true }), "larger"],
    [press("-", { ctrlKey: true }), "smaller"],
    [press("_", { ctrlKey: true, shiftKey: true }), "smaller"],
    [press("0", { ctrlKey: true }), "reset"],
    [press("à", { ctrlKey: true, code: "Digit0" }), "reset"],
    [press("Insert", { ctrlKey: true, code: "Numpad0" }), "reset"],
    [press("="), null],
  ] as const)("%j", (key, change) => expect(fontScaleShortcut(key)).toBe(change));

  it.each([
    [1, "larger", 1.05],
    [1.2, "larger", 1.25],
    [1.25, "larger", 1.25],
    [0.9, "smaller", 0.85],
    [0.85, "smaller", 0.85],
    [1.15, "reset", 1],
    [0.95, "larger", 1],
  ] as const)("%d %s gives %d", (scale, change, next) => expect(nextFontScale(scale, change)).toBe(next));
});
