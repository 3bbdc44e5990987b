import { useEffect, type RefObject } from "react";
import { fingerprint, isSavable, isSchema, isUntouchedNewNote, type EditorDocument } from "./document";
import type { DocumentSaving } from "./useDocumentSaving";

// The idle step: after a long quiet spell a saved note is handed to
// extraction, an unsaved one saved first.
export function useIdleExtraction(
  saving: DocumentSaving,
  composingRef: RefObject<boolean>,
  blocked: { readOnly: boolean; detached: boolean; held: boolean; composing: boolean },
  delayMs: number,
) {
  const { activity, documentRef, heldRef, lastSaved, propsRef, save } = saving;
  const { readOnly, detached, held, composing } = blocked;
  useEffect(() => {
    const eligible = (d: EditorDocument) =>
      !readOnly &&
      !detached &&
      !heldRef.current &&
      !composingRef.current &&
      isSavable(d) &&
      !isSchema(d) &&
      d.effectivePipelinePolicy === "Normal" &&
      !isUntouchedNewNote(d);
    if (!eligible(documentRef.current)) return;
    const timer = setTimeout(() => {
      const current = documentRef.current;
      if (!eligible(current)) return;
      if (fingerprint(current) === lastSaved.current) {
        if (current.sourceId !== undefined) propsRef.current.onRequestConceptExtraction?.({ sourceId: current.sourceId, trigger: "idle" });
      } else {
        void save("idle");
      }
    }, delayMs);
    return () => clearTimeout(timer);
    // `held` and `composing` are read through their refs; they start the quiet time over.
  }, [activity, composing, readOnly, detached, held, delayMs, save, composingRef, documentRef, heldRef, lastSaved, propsRef]);
}
