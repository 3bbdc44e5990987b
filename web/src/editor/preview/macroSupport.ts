// The macro recorder on an editor view: its keys, the menu's commands, the
// recording attribute and the start and stop sounds.
import { Prec, type Extension } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { listen } from "../../ipc/events";
import { isInShell } from "../../ipc/shell";
import { playSystemSound } from "../gateway";
import { applyStep, classifyPress, MacroRecorder } from "./macro";

export const EDITOR_MENU_COMMAND = "editor-menu-command";
// A menu command that arrives this soon after the page handled the same chord
// itself is that press coming round a second time.
const SAME_PRESS_MS = 250;

function playSound(sound: string) {
  if (!isInShell()) return;
  playSystemSound(sound).catch(() => undefined);
}

export interface MacroSupport {
  extension: Extension;
  // Registers the menu listener for the view; answers the clean-up.
  attach(view: EditorView): () => void;
}

export function macroSupport(composing: () => boolean): MacroSupport {
  const recorder = new MacroRecorder();
  let lastChord: { kind: "toggle" | "replay"; at: number } | null = null;

  const toggle = (view: EditorView) => {
    const sound = recorder.toggle();
    if (recorder.isRecording) view.dom.setAttribute("data-macro-recording", "true");
    else view.dom.removeAttribute("data-macro-recording");
    playSound(sound);
  };
  const replay = (view: EditorView) => recorder.replay((step) => applyStep(view, step));
  const run = (kind: "toggle" | "replay", view: EditorView) => (kind === "toggle" ? toggle(view) : replay(view));

  const keys = EditorView.domEventHandlers({
    keydown(event, view) {
      const outcome = classifyPress(
        {
          key: event.key,
          code: event.code,
          altKey: event.altKey,
          ctrlKey: event.ctrlKey,
          metaKey: event.metaKey,
          shiftKey: event.shiftKey,
          isComposing: event.isComposing,
          altGraph: typeof event.getModifierState === "function" && event.getModifierState("AltGraph"),
        },
        { recording: recorder.isRecording, replaying: recorder.isReplaying, composing: composing() || view.composing, handled: event.defaultPrevented },
      );
      if (outcome.kind === "toggle" || outcome.kind === "replay") {
        event.preventDefault();
        lastChord = { kind: outcome.kind, at: performance.now() };
        run(outcome.kind, view);
        return true;
      }
      if (outcome.kind === "record") recorder.record(outcome.step);
      return false;
    },
  });

  return {
    extension: Prec.highest(keys),
    attach(view) {
      let destroyed = false;
      let unlisten: (() => void) | null = null;
      listen<unknown>(EDITOR_MENU_COMMAND, ({ payload }) => {
        const kind = payload === "toggle_macro_recording" ? "toggle" : payload === "replay_macro" ? "replay" : null;
        if (kind === null || destroyed) return;
        if (lastChord !== null && lastChord.kind === kind && performance.now() - lastChord.at < SAME_PRESS_MS) {
          lastChord = null;
          return;
        }
        view.focus();
        run(kind, view);
      }).then(
        (off) => {
          if (destroyed) off();
          else unlisten = off;
        },
        () => undefined,
      );
      return () => {
        destroyed = true;
        unlisten?.();
      };
    },
  };
}
