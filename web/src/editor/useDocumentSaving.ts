import { useCallback, useEffect, useRef, useState } from "react";
import { useI18n } from "../i18n/I18nProvider";
import {
  fingerprint,
  isSavable,
  isSchema,
  mergePendingReason,
  newNote,
  saveErrorMessage,
  WORKSPACE_SCHEMA_ID,
  type EditorDocument,
  type SaveReason,
  type SaveStatus,
  type SessionSeed,
} from "./document";
import { SaveSlot } from "./saveSlot";
import type { TextEditorScreenProps } from "./textEditorProps";

export function initialSaved(seed: SessionSeed | null, document: EditorDocument): string | null {
  if (seed?.lastSavedFingerprint != null) return seed.lastSavedFingerprint;
  if (seed?.saveStatus === "saved" || document.sourceId !== undefined) return fingerprint(document);
  return null;
}

// The document of the editor screen and its saving: one save at a time (a
// request meanwhile waits as the strongest reason asked), the save status, and
// what the shell hears of each save.
export function useDocumentSaving(props: TextEditorScreenProps, held: boolean) {
  const { t } = useI18n();
  const { sessionSeed: seed } = props;
  const [document, setDocument] = useState<EditorDocument>(() => seed?.draft ?? newNote());
  const documentRef = useRef(document);
  // eslint-disable-next-line react-hooks/refs -- keeps the latest value for callbacks and effects that outlive this render
  documentRef.current = document;
  const lastSaved = useRef<string | null>(initialSaved(seed, document));
  const [status, setStatusState] = useState<SaveStatus>(() => seed?.saveStatus ?? (document.sourceId !== undefined ? "saved" : "unsaved"));
  const statusRef = useRef(status);
  const setStatus = useCallback((next: SaveStatus) => {
    statusRef.current = next;
    setStatusState(next);
  }, []);
  const [slot] = useState(() => new SaveSlot());
  const pending = useRef<SaveReason | null>(null);
  // Counts the user's activity: every change and explicit save starts the quiet time over.
  const [activity, setActivity] = useState(0);
  const bumpActivity = useCallback(() => setActivity((n) => n + 1), []);
  const heldRef = useRef(held);
  // eslint-disable-next-line react-hooks/refs -- keeps the latest value for callbacks and effects that outlive this render
  heldRef.current = held;
  const propsRef = useRef(props);
  // eslint-disable-next-line react-hooks/refs -- keeps the latest value for callbacks and effects that outlive this render
  propsRef.current = props;
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const statusFor = useCallback((current: EditorDocument) => (fingerprint(current) === lastSaved.current ? "saved" : "unsaved"), []);

  const save = useCallback(
    // eslint-disable-next-line react-hooks/preserve-manual-memoization -- the save reads its inputs through refs; its memo is kept by hand
    async (reason: SaveReason, given?: EditorDocument): Promise<void> => {
      const target = given ?? documentRef.current;
      if (heldRef.current || !isSavable(target)) return;
      if (fingerprint(target) === lastSaved.current && reason !== "explicit") return;
      if (slot.busy) {
        pending.current = mergePendingReason(pending.current, reason);
        return;
      }
      const free = slot.take();
      if (alive.current) setStatus("saving");
      const p = propsRef.current;
      try {
        if (target.sourceId !== undefined && !isSchema(target) && p.checkDisk !== undefined && !(await p.checkDisk(target))) {
          if (alive.current) setStatus(statusFor(documentRef.current));
          return;
        }
        const returned = await p.gateway.save(target, reason);
        const sourceId = isSchema(target) ? WORKSPACE_SCHEMA_ID : returned;
        const saved: EditorDocument = { ...target, sourceId };
        const savedPrint = fingerprint(saved);
        lastSaved.current = savedPrint;
        if (documentRef.current.sourceId === undefined) {
          documentRef.current = { ...documentRef.current, sourceId };
          if (alive.current) setDocument(documentRef.current);
        }
        if (alive.current) setStatus(fingerprint(documentRef.current) === savedPrint ? "saved" : "unsaved");
        else statusRef.current = "saved";
        try {
          await p.onPersist?.({ draft: saved, previousSourceId: target.sourceId, sourceId });
        } catch {
          // The shell reports its own failures.
        }
        if (!isSchema(saved) && saved.effectivePipelinePolicy === "Normal" && (reason === "explicit" || reason === "idle")) {
          setTimeout(() => {
            try {
              p.onRequestConceptExtraction?.({ sourceId, trigger: reason });
            } catch {
              // ignored: the shell reports extraction failures itself
            }
          }, 0);
        }
      } catch (error) {
        if (alive.current) setStatus("unsaved");
        p.onPushToast(t("screen.textEditor.error.save"), saveErrorMessage(error, t), "error");
      } finally {
        free();
        const next = pending.current;
        pending.current = null;
        if (next !== null) void save(next);
      }
    },
    [setStatus, slot, statusFor, t],
  );

  const changeDocument = useCallback(
    (next: EditorDocument) => {
      documentRef.current = next;
      setDocument(next);
      if (!slot.busy || statusRef.current !== "saving") setStatus(statusFor(next));
      bumpActivity();
      propsRef.current.onDraftChange?.(next);
    },
    [bumpActivity, setStatus, slot, statusFor],
  );

  // Report once at mount.
  useEffect(() => {
    propsRef.current.onDraftChange?.(documentRef.current);
  }, []);

  // Replaces the document without it counting as the user's change.
  const replaceDocument = useCallback((next: EditorDocument) => {
    documentRef.current = next;
    setDocument(next);
  }, []);

  return {
    document,
    documentRef,
    replaceDocument,
    lastSaved,
    status,
    statusRef,
    setStatus,
    statusFor,
    slot,
    save,
    changeDocument,
    activity,
    bumpActivity,
    heldRef,
    propsRef,
  };
}

export type DocumentSaving = ReturnType<typeof useDocumentSaving>;
