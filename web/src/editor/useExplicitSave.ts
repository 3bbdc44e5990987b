import { useCallback, useEffect, type RefObject } from "react";
import { useI18n } from "../i18n/I18nProvider";
import { isSavable } from "./document";
import type { DocumentSaving } from "./useDocumentSaving";

// A save the user asks for, by the button or by Mod-S anywhere in the window
// (inside the editor the surface handles the key itself).
export function useExplicitSave(saving: DocumentSaving, readOnly: boolean, composingRef: RefObject<boolean>): () => void {
  const { t } = useI18n();
  const { bumpActivity, documentRef, propsRef, save, setStatus } = saving;
  const explicitSave = useCallback(() => {
    if (readOnly || composingRef.current) return;
    const current = documentRef.current;
    if (!isSavable(current)) {
      setStatus("unsaved");
      propsRef.current.onPushToast(t("screen.textEditor.error.save"), t("screen.textEditor.validation.emptyBody"), "error");
      return;
    }
    bumpActivity();
    void save("explicit");
  }, [bumpActivity, composingRef, documentRef, propsRef, readOnly, save, setStatus, t]);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.defaultPrevented || event.altKey || event.key.toLowerCase() !== "s" || !(event.metaKey || event.ctrlKey)) return;
      if (readOnly || composingRef.current || event.isComposing) return;
      event.preventDefault();
      explicitSave();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [composingRef, explicitSave, readOnly]);

  return explicitSave;
}
