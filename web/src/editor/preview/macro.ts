// Macro recording and replay on the editing surface: key presses are recorded
// as they reach the editor and replayed through the commands those keys are
// bound to.
import {
  cursorCharLeft,
  cursorCharRight,
  cursorDocEnd,
  cursorDocStart,
  cursorGroupLeft,
  cursorGroupRight,
  cursorLineBoundaryLeft,
  cursorLineBoundaryRight,
  cursorLineDown,
  cursorLineUp,
  copyLineDown,
  copyLineUp,
  deleteCharBackward,
  deleteCharForward,
  deleteGroupBackward,
  deleteGroupForward,
  deleteLineBoundaryBackward,
  deleteLineBoundaryForward,
  indentLess,
  indentMore,
  insertNewlineAndIndent,
  insertTab,
  moveLineDown,
  moveLineUp,
  selectCharLeft,
  selectCharRight,
  selectDocEnd,
  selectDocStart,
  selectGroupLeft,
  selectGroupRight,
  selectLineBoundaryLeft,
  selectLineBoundaryRight,
  selectLineDown,
  selectLineUp,
} from "@codemirror/commands";
import { EditorSelection } from "@codemirror/state";
import { EditorView, runScopeHandlers, type Command } from "@codemirror/view";

export type MacroStep = { kind: "text"; text: string } | { kind: "key"; key: string; altKey: boolean; ctrlKey: boolean; metaKey: boolean; shiftKey: boolean };

export interface KeyPressLike {
  key: string;
  code?: string;
  altKey: boolean;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  isComposing?: boolean;
  altGraph?: boolean;
}

export type PressOutcome = { kind: "toggle" } | { kind: "replay" } | { kind: "record"; step: MacroStep } | { kind: "ignore" };

const MODIFIER_KEYS = new Set(["Alt", "Control", "Meta", "Shift", "AltGraph"]);

// The recorder's own chords are Mod with "m" and exactly one of Alt and Shift.
export function classifyPress(press: KeyPressLike, state: { recording: boolean; replaying: boolean; composing: boolean; handled: boolean }): PressOutcome {
  const isM = press.key.toLowerCase() === "m" || press.code === "KeyM";
  if ((press.ctrlKey || press.metaKey) && isM && press.altKey !== press.shiftKey && !press.altGraph) {
    return { kind: press.altKey ? "toggle" : "replay" };
  }
  if (!state.recording || state.replaying || state.handled || state.composing || press.isComposing === true) return { kind: "ignore" };
  if (MODIFIER_KEYS.has(press.key) || press.key === "Dead" || press.key === "Process" || press.key === "Unidentified") return { kind: "ignore" };
  if ([...press.key].length === 1 && (press.altGraph === true || (!press.altKey && !press.ctrlKey && !press.metaKey))) {
    return { kind: "record", step: { kind: "text", text: press.key } };
  }
  return {
    kind: "record",
    step: { kind: "key", key: press.key, altKey: press.altKey, ctrlKey: press.ctrlKey, metaKey: press.metaKey, shiftKey: press.shiftKey },
  };
}

export class MacroRecorder {
  isRecording = false;
  isReplaying = false;
  draftSteps: MacroStep[] = [];
  lastSteps: MacroStep[] = [];

  // Answers the sound to ask for.
  toggle(): "macro_record_start" | "macro_record_stop" {
    if (this.isRecording) {
      this.lastSteps = this.draftSteps;
      this.draftSteps = [];
      this.isRecording = false;
      return "macro_record_stop";
    }
    this.draftSteps = [];
    this.isRecording = true;
    return "macro_record_start";
  }

  record(step: MacroStep) {
    if (this.isRecording && !this.isReplaying) this.draftSteps.push(step);
  }

  replay(apply: (step: MacroStep) => void): boolean {
    if (this.isRecording || this.isReplaying || this.lastSteps.length === 0) return false;
    this.isReplaying = true;
    try {
      for (const step of this.lastSteps) {
        try {
          apply(step);
        } catch (error) {
          console.warn("[editor] a macro step failed", error);
        }
      }
    } finally {
      this.isReplaying = false;
    }
    return true;
  }
}

function pick(shift: boolean, move: Command, select: Command): Command {
  return shift ? select : move;
}

// What a key does when the editor's keymap binds nothing to it.
function fallbackCommand(step: Extract<MacroStep, { kind: "key" }>, mac: boolean): Command | null {
  const command = mac ? step.metaKey : step.ctrlKey;
  const option = step.altKey;
  const shift = step.shiftKey;
  switch (step.key) {
    case "ArrowUp":
    case "ArrowDown": {
      const up = step.key === "ArrowUp";
      if ((step.metaKey || step.ctrlKey) && option) return addCursor(up);
      if (option) return shift ? (up ? copyLineUp : copyLineDown) : up ? moveLineUp : moveLineDown;
      if (command) return up ? pick(shift, cursorDocStart, selectDocStart) : pick(shift, cursorDocEnd, selectDocEnd);
      return up ? pick(shift, cursorLineUp, selectLineUp) : pick(shift, cursorLineDown, selectLineDown);
    }
    case "ArrowLeft":
    case "ArrowRight": {
      const left = step.key === "ArrowLeft";
      if (command && !option)
        return left ? pick(shift, cursorLineBoundaryLeft, selectLineBoundaryLeft) : pick(shift, cursorLineBoundaryRight, selectLineBoundaryRight);
      if (option && !step.metaKey && !step.ctrlKey)
        return left ? pick(shift, cursorGroupLeft, selectGroupLeft) : pick(shift, cursorGroupRight, selectGroupRight);
      return left ? pick(shift, cursorCharLeft, selectCharLeft) : pick(shift, cursorCharRight, selectCharRight);
    }
    case "Backspace":
      return command ? deleteLineBoundaryBackward : option ? deleteGroupBackward : deleteCharBackward;
    case "Delete":
      return command ? deleteLineBoundaryForward : option ? deleteGroupForward : deleteCharForward;
    case "Enter":
      return insertNewlineAndIndent;
    case "Tab":
      return shift ? indentLess : (view) => (view.state.selection.ranges.some((r) => !r.empty) ? indentMore(view) : insertTab(view));
    default:
      return null;
  }
}

function addCursor(up: boolean): Command {
  return (view) => {
    const ranges = view.state.selection.ranges.map((range) => {
      const moved = view.moveVertically(range, !up);
      return moved.head === range.head ? null : EditorSelection.cursor(moved.head);
    });
    const added = ranges.filter((r): r is NonNullable<typeof r> => r !== null);
    if (added.length === 0) return false;
    view.dispatch({ selection: EditorSelection.create([...view.state.selection.ranges, ...added], view.state.selection.mainIndex) });
    return true;
  };
}

export function isMac(): boolean {
  const nav = typeof navigator === "undefined" ? undefined : (navigator as Navigator & { userAgentData?: { platform?: string } });
  const platform = nav?.userAgentData?.platform || nav?.platform || "";
  return /mac/i.test(platform);
}

// A text step is typed without the key handlers; a key step runs what the
// editor's keymap binds to the key, else the fallback for it.
export function applyStep(view: EditorView, step: MacroStep) {
  if (step.kind === "text") {
    view.dispatch(view.state.replaceSelection(step.text), { userEvent: "input.type", scrollIntoView: true });
    return;
  }
  const event = new KeyboardEvent("keydown", {
    key: step.key,
    altKey: step.altKey,
    ctrlKey: step.ctrlKey,
    metaKey: step.metaKey,
    shiftKey: step.shiftKey,
    bubbles: true,
    cancelable: true,
  });
  if (runScopeHandlers(view, event, "editor")) return;
  const fallback = fallbackCommand(step, isMac());
  if (fallback !== null) fallback(view);
}
