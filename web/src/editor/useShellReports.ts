import { useEffect } from "react";
import { codePointCount, fingerprint, isSavable, isUntouchedNewNote } from "./document";
import type { DocumentSaving } from "./useDocumentSaving";

function valueNow<T>(ref: { current: T }): T {
  return ref.current;
}

// What the shell holds of this screen: a way to save now and wait (before
// the window or the tab closes), a way to wait for a running save only, and
// the footer's count and status.
export function useShellReports(saving: DocumentSaving, readOnly: boolean, detached: boolean): number {
  const { document, documentRef, lastSaved, propsRef, save, slot, status } = saving;
  useEffect(() => {
    const flush = async () => {
      const current = documentRef.current;
      if (!readOnly && !detached && isSavable(current) && !isUntouchedNewNote(current) && fingerprint(current) !== lastSaved.current) {
        await save("autosave");
      }
      await settle();
    };
    const settle = () => slot.settled();
    propsRef.current.onRegisterFlush?.(flush);
    propsRef.current.onRegisterSettle?.(settle);
    return () => {
      // The props of the moment the screen lets go are the ones told.
      const latest = valueNow(propsRef);
      latest.onRegisterFlush?.(null);
      latest.onRegisterSettle?.(null);
    };
  }, [readOnly, detached, save, slot, documentRef, lastSaved, propsRef]);

  const characterCount = codePointCount(document.text);
  useEffect(() => {
    propsRef.current.onFooterStatusChange?.({ characterCount, saveStatus: status });
  }, [characterCount, status, propsRef]);
  useEffect(() => () => propsRef.current.onFooterStatusChange?.(null), [propsRef]);
  return characterCount;
}
