import { useCallback, useLayoutEffect, useRef, useState, type ChangeEvent } from "react";
import { applyPick, withTranscript, type ActiveMention, type Suggestion } from "./model";

// The composer's text and caret, the notes picked from "@" suggestions (their
// encoded path to their source), and the caret placed after a pick.
export function useComposer() {
  const [text, setText] = useState("");
  const [caret, setCaret] = useState(0);
  const textarea = useRef<HTMLTextAreaElement>(null);
  const caretAfterRender = useRef<number | null>(null);
  const pickedNotes = useRef(new Map<string, string>());
  // An input method's composition in progress: Enter belongs to it.
  const composing = useRef(false);

  useLayoutEffect(() => {
    const at = caretAfterRender.current;
    if (at === null || textarea.current === null) return;
    caretAfterRender.current = null;
    textarea.current.focus();
    textarea.current.setSelectionRange(at, at);
  }, [text]);

  const pick = (mention: ActiveMention, suggestion: Suggestion) => {
    const result = applyPick(text, mention, suggestion);
    if (result.picked !== null) pickedNotes.current.set(result.picked[0], result.picked[1]);
    caretAfterRender.current = result.caret;
    setText(result.composer);
    setCaret(result.caret);
  };
  const onChange = (event: ChangeEvent<HTMLTextAreaElement>) => {
    setText(event.target.value);
    setCaret(event.target.selectionStart);
  };
  const trackCaret = () => {
    const field = textarea.current;
    if (field !== null) setCaret(field.selectionStart);
  };
  const clear = () => {
    setText("");
    setCaret(0);
  };
  const appendTranscript = useCallback((transcript: string) => setText((current) => withTranscript(current, transcript)), []);

  return { text, setText, caret, textarea, pickedNotes, composing, pick, onChange, trackCaret, clear, appendTranscript };
}
