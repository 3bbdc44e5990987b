import { Info } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { useI18n } from "../i18n/I18nProvider";
import type { ToastTone } from "../shell/services";
import {
  codePointCount,
  DEFAULT_EDITOR_TEXT,
  documentKey,
  fingerprint,
  isSavable,
  isSchema,
  isUntouchedNewNote,
  mergePendingReason,
  newNote,
  nextPolicy,
  saveErrorMessage,
  WORKSPACE_SCHEMA_ID,
  type EditorDocument,
  type EffectivePolicy,
  type SaveReason,
  type SaveStatus,
  type SessionSeed,
} from "./document";
import { EditorSurface } from "./EditorSurface";
import type { EditorGateway } from "./gateway";
import { RecallPanel } from "./recall/RecallPanel";
import { defaultRecall } from "./recall/recallClient";
import { useRecall } from "./recall/useRecall";
import { SaveSlot } from "./saveSlot";

export { DEFAULT_EDITOR_TEXT };

export interface PersistReport {
  draft: EditorDocument;
  previousSourceId?: string;
  sourceId: string;
}

export interface TextEditorScreenProps {
  sessionSeed: SessionSeed | null;
  autosaveDelayMs?: number;
  idleDelayMs?: number;
  gateway: EditorGateway;
  onDraftChange?: (draft: EditorDocument) => void;
  onPersist?: (report: PersistReport) => Promise<void> | void;
  onRequestConceptExtraction?: (request: { sourceId: string; trigger: "explicit" | "idle" }) => void;
  onFooterStatusChange?: (status: { characterCount: number; saveStatus: SaveStatus } | null) => void;
  onPushToast: (title: string, message: string, tone: ToastTone) => void;
  onListInternalLinkCandidates?: (prefix: string) => Promise<string[]>;
  onOpenInternalLink?: (target: string) => void;
  // Hands the shell a way to save the text now (before the window closes).
  onRegisterFlush?: (flush: (() => Promise<void>) | null) => void;
  // Recall: its busy flag, and opening a recalled concept.
  onRecallRunningChange?: (running: boolean) => void;
  onOpenConcept?: (conceptId: string) => void;
  // No save starts while set (the close question of this tab is open).
  holdSaves?: boolean;
  // Hands the shell a way to wait for a save already running, starting none.
  onRegisterSettle?: (settle: (() => Promise<void>) | null) => void;
  // Reads the note's file before a save; answers false when another program
  // changed or removed it meanwhile, and the save must wait for the user.
  checkDisk?: (document: EditorDocument) => Promise<boolean>;
  // The user's pick after another program changed the note under unsaved edits.
  onResolveOutside?: (keep: "mine" | "file") => void;
}

function initialSaved(seed: SessionSeed | null, document: EditorDocument): string | null {
  if (seed?.lastSavedFingerprint != null) return seed.lastSavedFingerprint;
  if (seed?.saveStatus === "saved" || document.sourceId !== undefined) return fingerprint(document);
  return null;
}

const POLICY_LABEL = {
  Inherit: "screen.textEditor.policy.option.inherit",
  Normal: "screen.textEditor.policy.option.normal",
  MemoOnly: "screen.textEditor.policy.option.memoOnly",
} as const;

// One document at a time, and the rules of when it is saved: shortly after a
// change, on request, on a policy change and after a long quiet spell.
export function TextEditorScreen(props: TextEditorScreenProps) {
  const { t } = useI18n();
  const { sessionSeed: seed } = props;
  const [document, setDocument] = useState<EditorDocument>(() => seed?.draft ?? newNote());
  const documentRef = useRef(document);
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
  const [activity, setActivity] = useState(0);
  const [composing, setComposing] = useState(false);
  const composingRef = useRef(false);
  const heldText = useRef<string | null>(null);
  const inherited = useRef<EffectivePolicy>(seed?.draft.pipelinePolicy === "Inherit" ? seed.draft.effectivePipelinePolicy : "Normal");
  const readOnly = seed?.readOnlyMessage !== undefined;
  // The file changed outside under unsaved edits: both versions wait for the user.
  const outside = seed?.outside;
  const held = props.holdSaves === true || outside !== undefined;
  const heldRef = useRef(held);
  heldRef.current = held;
  // A detached document (its note was deleted) is saved only when asked.
  const detached = seed?.detached === true;
  const propsRef = useRef(props);
  propsRef.current = props;
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const statusFor = (current: EditorDocument) => (fingerprint(current) === lastSaved.current ? "saved" : "unsaved");

  const save = useCallback(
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
    [setStatus, slot, t],
  );

  const changeDocument = useCallback(
    (next: EditorDocument) => {
      documentRef.current = next;
      setDocument(next);
      if (!slot.busy || statusRef.current !== "saving") setStatus(statusFor(next));
      setActivity((n) => n + 1);
      propsRef.current.onDraftChange?.(next);
    },
    [setStatus, slot],
  );

  // Report once at mount.
  useEffect(() => {
    propsRef.current.onDraftChange?.(documentRef.current);
  }, []);

  // A new seed for the same tab: another document is taken whole; the same
  // one takes the shell's fields and keeps its own text.
  const seedRef = useRef(seed);
  useEffect(() => {
    if (seed === null || seed === seedRef.current) return;
    const before = seedRef.current;
    seedRef.current = seed;
    const current = documentRef.current;
    // The tab took the file's text from the disk: the document is the file's now.
    if (seed.revision !== before?.revision) {
      documentRef.current = seed.draft;
      setDocument(seed.draft);
      lastSaved.current = seed.lastSavedFingerprint;
      setStatus(statusFor(seed.draft));
      return;
    }
    // "Keep my version": what the file holds is what a save now writes over.
    if (before?.outside !== undefined && seed.outside === undefined) {
      lastSaved.current = seed.lastSavedFingerprint;
      setStatus(statusFor(current));
      setActivity((n) => n + 1);
    }
    if (seed.draft.pipelinePolicy === "Inherit") inherited.current = seed.draft.effectivePipelinePolicy;
    if (seed.draft.sourceId !== current.sourceId || seed.draft.sourceType !== current.sourceType) {
      if (seed.draft.sourceId !== undefined && current.sourceId === undefined && seed.draft.sourceType === current.sourceType) {
        // fall through: the shell confirms the id this screen got from its own save
      } else {
        documentRef.current = seed.draft;
        setDocument(seed.draft);
        lastSaved.current = initialSaved(seed, seed.draft);
        setStatus(seed.saveStatus);
        return;
      }
    }
    const title = seed.draft.title.trim() !== "" ? seed.draft.title : current.title;
    const same =
      seed.draft.effectivePipelinePolicy === current.effectivePipelinePolicy &&
      seed.draft.folderPath === current.folderPath &&
      seed.draft.pipelinePolicy === current.pipelinePolicy &&
      seed.draft.sourceType === current.sourceType &&
      title === current.title;
    // The shell's echo of this screen's own report changes nothing.
    if (same && seed.draft.sourceId === current.sourceId) return;
    const next: EditorDocument = {
      ...current,
      effectivePipelinePolicy: seed.draft.effectivePipelinePolicy,
      folderPath: seed.draft.folderPath,
      pipelinePolicy: seed.draft.pipelinePolicy,
      sourceId: seed.draft.sourceId,
      sourceType: seed.draft.sourceType,
      title,
    };
    if (statusRef.current === "saved") lastSaved.current = fingerprint(next);
    documentRef.current = next;
    setDocument(next);
  }, [seed, setStatus]);

  const onText = useCallback(
    (text: string) => {
      if (composingRef.current) {
        heldText.current = text;
        return;
      }
      changeDocument({ ...documentRef.current, text });
    },
    [changeDocument],
  );

  const onComposition = useCallback(
    (flag: boolean) => {
      composingRef.current = flag;
      setComposing(flag);
      if (!flag && heldText.current !== null) {
        const text = heldText.current;
        heldText.current = null;
        changeDocument({ ...documentRef.current, text });
      }
    },
    [changeDocument],
  );

  const explicitSave = useCallback(() => {
    if (readOnly || composingRef.current) return;
    const current = documentRef.current;
    if (!isSavable(current)) {
      setStatus("unsaved");
      propsRef.current.onPushToast(t("screen.textEditor.error.save"), t("screen.textEditor.validation.emptyBody"), "error");
      return;
    }
    setActivity((n) => n + 1);
    void save("explicit");
  }, [readOnly, save, setStatus, t]);

  // Autosave after the quiet time. Whether one is due shows on the editor, so
  // that whoever waits for the editor to be idle can see it.
  const autosaveDelay = props.autosaveDelayMs ?? 900;
  const [autosaveDue, setAutosaveDue] = useState(false);
  useEffect(() => {
    if (readOnly || detached || held || composing || !isSavable(document) || isUntouchedNewNote(document) || fingerprint(document) === lastSaved.current)
      return;
    setAutosaveDue(true);
    const timer = setTimeout(() => {
      setAutosaveDue(false);
      void save("autosave");
    }, autosaveDelay);
    return () => {
      clearTimeout(timer);
      setAutosaveDue(false);
    };
  }, [document, readOnly, detached, held, composing, autosaveDelay, save]);

  // The idle step: after a long quiet spell a saved note is handed to
  // extraction, an unsaved one saved first.
  const idleDelay = props.idleDelayMs ?? 600_000;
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
    }, idleDelay);
    return () => clearTimeout(timer);
  }, [activity, composing, readOnly, detached, held, idleDelay, save]);

  // Mod-S anywhere in the window; inside the editor the surface handles it.
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.defaultPrevented || event.altKey || event.key.toLowerCase() !== "s" || !(event.metaKey || event.ctrlKey)) return;
      if (readOnly || composingRef.current || event.isComposing) return;
      event.preventDefault();
      explicitSave();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [explicitSave, readOnly]);

  // Before the window closes: save what is unsaved and wait for the save.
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
      propsRef.current.onRegisterFlush?.(null);
      propsRef.current.onRegisterSettle?.(null);
    };
  }, [readOnly, detached, save, slot]);

  const recallOffered = !readOnly && !isSchema(document);
  const recall = useRecall({
    documentKey: documentKey(document),
    readOnly: !recallOffered,
    sourceId: () => documentRef.current.sourceId,
    recall: props.gateway.recall ?? defaultRecall(),
    onRunningChange: props.onRecallRunningChange,
  });

  // Footer report.
  const characterCount = codePointCount(document.text);
  useEffect(() => {
    propsRef.current.onFooterStatusChange?.({ characterCount, saveStatus: status });
  }, [characterCount, status]);
  useEffect(() => () => propsRef.current.onFooterStatusChange?.(null), []);

  const togglePolicy = () => {
    if (readOnly) return;
    const current = documentRef.current;
    const policy = nextPolicy(current.pipelinePolicy);
    const next: EditorDocument = { ...current, pipelinePolicy: policy, effectivePipelinePolicy: policy === "Inherit" ? inherited.current : policy };
    changeDocument(next);
    if (isSavable(next)) void save("memo_toggle", next);
  };

  const policyOption = t(POLICY_LABEL[document.pipelinePolicy]);
  const policyText = `${t("screen.textEditor.policy.label")}: ${policyOption}`;
  const modifier = document.pipelinePolicy === "MemoOnly" ? "memo" : document.pipelinePolicy === "Normal" ? "normal" : "inherit";
  const indicator = isSchema(document) ? null : (
    <span className="editor-policy">
      <button
        type="button"
        className={`editor-policy__pill editor-policy__pill--${modifier}`}
        aria-label={policyText}
        title={policyText}
        disabled={readOnly}
        onClick={togglePolicy}
      >
        {policyOption}
      </button>
      <button
        type="button"
        className="icon-button editor-policy__info"
        aria-label={t("screen.textEditor.policy.infoLabel")}
        title={t("screen.textEditor.policy.description")}
        disabled={readOnly}
      >
        <Info aria-hidden size={14} />
      </button>
    </span>
  );

  return (
    <section
      className="text-editor"
      aria-label={t("screen.textEditor.workspace.label")}
      data-save-status={status}
      data-autosave={autosaveDue ? "due" : "none"}
      data-document-key={documentKey(document)}
    >
      {readOnly && (
        <div className="text-editor__read-only" role="note">
          <strong>{t("screen.textEditor.readOnly.title")}</strong>
          <p>{seed?.readOnlyMessage}</p>
        </div>
      )}
      {detached && (
        <div className="text-editor__read-only text-editor__detached" role="note">
          <strong>{t("screen.textEditor.detached.title")}</strong>
          <p>{t("screen.textEditor.detached.message")}</p>
          <button type="button" className="editor-button editor-button--primary" onClick={explicitSave}>
            {t("screen.textEditor.detached.save")}
          </button>
        </div>
      )}
      {outside !== undefined && (
        <div className="text-editor__read-only text-editor__outside" role="alert">
          <strong>{t("screen.textEditor.outside.title")}</strong>
          <p>{t("screen.textEditor.outside.message")}</p>
          <div className="text-editor__outside-actions">
            <button type="button" className="editor-button editor-button--primary" onClick={() => props.onResolveOutside?.("mine")}>
              {t("screen.textEditor.outside.keepMine")}
            </button>
            <button type="button" className="editor-button" onClick={() => props.onResolveOutside?.("file")}>
              {t("screen.textEditor.outside.loadFile")}
            </button>
          </div>
        </div>
      )}
      <EditorSurface
        ariaLabel={t("screen.textEditor.bodyField.label")}
        placeholder={t("screen.textEditor.bodyField.placeholder")}
        documentKey={documentKey(document)}
        readOnly={readOnly}
        value={document.text}
        statusIndicator={indicator}
        onChange={onText}
        onCompositionChange={onComposition}
        onExplicitSave={explicitSave}
        onListInternalLinkCandidates={props.onListInternalLinkCandidates}
        onOpenInternalLink={props.onOpenInternalLink}
        onManualRecall={recallOffered ? recall.ask : undefined}
        onManualRecallUnavailable={recall.noContext}
      />
      <RecallPanel
        panel={recall.panel}
        onClose={recall.close}
        onOpen={(conceptId) => {
          recall.close();
          props.onOpenConcept?.(conceptId);
        }}
      />
      {props.onFooterStatusChange === undefined && (
        <div className="text-editor__strip">
          <span role="status" aria-live="polite">
            {t(
              status === "saving"
                ? "screen.textEditor.status.saving"
                : status === "saved"
                  ? "screen.textEditor.status.saved"
                  : "screen.textEditor.status.unsaved",
            )}
          </span>
          <span>
            {t("screen.textEditor.characterCount.label")}: {characterCount}
          </span>
        </div>
      )}
    </section>
  );
}

export default TextEditorScreen;
