import { describe, expect, it } from "vitest";
import { classifyPress, MacroRecorder, type KeyPressLike, type MacroStep } from "./macro";

const press = (key: string, mods: Partial<KeyPressLike> = {}): KeyPressLike => ({
  key,
  altKey: false,
  ctrlKey: false,
  metaKey: false,
  shiftKey: false,
  ...mods,
});
const recording = { recording: true, replaying: false, composing: false, handled: false };

describe("key presses", () => {
  it.each([
    ["Ctrl+Alt+M toggles", press("m", { ctrlKey: true, altKey: true }), { kind: "toggle" }],
    ["Cmd+Shift+M replays", press("M", { metaKey: true, shiftKey: true }), { kind: "replay" }],
    ["the chord by its code when Alt changes the character", press("µ", { code: "KeyM", ctrlKey: true, altKey: true }), { kind: "toggle" }],
    [
      "Ctrl+Alt+Shift+M is no chord",
      press("M", { ctrlKey: true, altKey: true, shiftKey: true }),
      { kind: "record", step: { kind: "key", key: "M", altKey: true, ctrlKey: true, metaKey: false, shiftKey: true } },
    ],
    ["a character", press("a"), { kind: "record", step: { kind: "text", text: "a" } }],
    ["a shifted character", press("A", { shiftKey: true }), { kind: "record", step: { kind: "text", text: "A" } }],
    ["a character typed with AltGraph", press("@", { altGraph: true, ctrlKey: true, altKey: true }), { kind: "record", step: { kind: "text", text: "@" } }],
    [
      "Ctrl+Backspace",
      press("Backspace", { ctrlKey: true }),
      { kind: "record", step: { kind: "key", key: "Backspace", altKey: false, ctrlKey: true, metaKey: false, shiftKey: false } },
    ],
    [
      "Ctrl+a is a key step",
      press("a", { ctrlKey: true }),
      { kind: "record", step: { kind: "key", key: "a", altKey: false, ctrlKey: true, metaKey: false, shiftKey: false } },
    ],
    ["a bare modifier", press("Shift", { shiftKey: true }), { kind: "ignore" }],
    ["a key of a composition", press("a", { isComposing: true }), { kind: "ignore" }],
  ])("%s", (_name, key, expected) => {
    expect(classifyPress(key, recording)).toEqual(expected);
  });
  it.each([
    ["while idle", { ...recording, recording: false }],
    ["while replaying", { ...recording, replaying: true }],
    ["while the editor composes", { ...recording, composing: true }],
    ["when already handled", { ...recording, handled: true }],
  ])("are not recorded %s, but the chord still works", (_name, state) => {
    expect(classifyPress(press("a"), state)).toEqual({ kind: "ignore" });
    expect(classifyPress(press("m", { ctrlKey: true, shiftKey: true }), state)).toEqual({ kind: "replay" });
  });
});

describe("recorder", () => {
  const text = (t: string): MacroStep => ({ kind: "text", text: t });
  it("keeps the last finished recording and replays it in order", () => {
    const recorder = new MacroRecorder();
    expect(recorder.toggle()).toBe("macro_record_start");
    recorder.record(text("a"));
    recorder.record(text("b"));
    expect(recorder.toggle()).toBe("macro_record_stop");
    const applied: MacroStep[] = [];
    expect(recorder.replay((step) => applied.push(step))).toBe(true);
    expect(applied).toEqual([text("a"), text("b")]);
  });
  it("replays nothing after an empty recording, even with an earlier one", () => {
    const recorder = new MacroRecorder();
    recorder.toggle();
    recorder.record(text("a"));
    recorder.toggle();
    recorder.toggle();
    recorder.toggle();
    expect(recorder.replay(() => {})).toBe(false);
  });
  it("does not replay while recording, and records nothing replayed", () => {
    const recorder = new MacroRecorder();
    recorder.toggle();
    recorder.record(text("a"));
    recorder.toggle();
    recorder.toggle();
    const applied: MacroStep[] = [];
    expect(recorder.replay((step) => applied.push(step))).toBe(false);
    recorder.toggle();
    expect(applied).toEqual([]);
    expect(recorder.lastSteps).toEqual([]);
  });
  it("clears the replaying flag and goes on when a step fails", () => {
    const recorder = new MacroRecorder();
    recorder.toggle();
    recorder.record(text("a"));
    recorder.record(text("b"));
    recorder.toggle();
    const applied: string[] = [];
    recorder.replay((step) => {
      if (step.kind === "text" && step.text === "a") throw new Error("no");
      applied.push(step.kind === "text" ? step.text : "");
    });
    expect(applied).toEqual(["b"]);
    expect(recorder.isReplaying).toBe(false);
  });
});
