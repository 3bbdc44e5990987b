import { useEffect, useState } from "react";
import { fingerprint, isSavable, isUntouchedNewNote, type EditorDocument } from "./document";
import type { DocumentSaving } from "./useDocumentSaving";

// Autosave after the quiet time. Whether one is due shows on the editor, so
// that whoever waits for the editor to be idle can see it.
export function useAutosave(
  saving: DocumentSaving,
  document: EditorDocument,
  blocked: { readOnly: boolean; detached: boolean; held: boolean; composing: boolean },
  delayMs: number,
): boolean {
  const { lastSaved, save } = saving;
  const { readOnly, detached, held, composing } = blocked;
  const [due, setDue] = useState(false);
  useEffect(() => {
    if (readOnly || detached || held || composing || !isSavable(document) || isUntouchedNewNote(document) || fingerprint(document) === lastSaved.current)
      return;
    // eslint-disable-next-line react-hooks/set-state-in-effect -- the autosave falls due in the effect that sees the quiet spell end
    setDue(true);
    const timer = setTimeout(() => {
      setDue(false);
      void save("autosave");
    }, delayMs);
    return () => {
      clearTimeout(timer);
      setDue(false);
    };
  }, [document, readOnly, detached, held, composing, delayMs, save, lastSaved]);
  return due;
}
