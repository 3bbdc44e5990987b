import { useCallback, useRef } from "react";
import { useI18n } from "../i18n/I18nProvider";
import { DEFAULT_EDITOR_TEXT, documentKey, isSavable, isSchema, nextPolicy, type EditorDocument, type EffectivePolicy } from "./document";
import { EditorNotices } from "./EditorNotices";
import { EditorSurface } from "./EditorSurface";
import { PolicyIndicator } from "./PolicyIndicator";
import { resolveNoteRelativePath } from "./preview/rules";
import { RecallPanel } from "./recall/RecallPanel";
import { defaultRecall } from "./recall/gateway";
import { useRecall } from "./recall/useRecall";
import { useAutosave } from "./useAutosave";
import { useComposition } from "./useComposition";
import { useDocumentSaving } from "./useDocumentSaving";
import { useExplicitSave } from "./useExplicitSave";
import { useIdleExtraction } from "./useIdleExtraction";
import type { TextEditorScreenProps } from "./textEditorProps";
import { useSeedSync } from "./useSeedSync";
import { useShellReports } from "./useShellReports";

export { DEFAULT_EDITOR_TEXT };

// The workspace-relative folder a document's relative image paths start from:
// the note's own, the folder a new note will be saved in, or the workspace
// itself for SCHEMA.md.
function imageFolder(document: EditorDocument): string {
  if (isSchema(document)) return "";
  const path = document.filePath?.trim() ?? "";
  if (path !== "") return path.includes("/") ? path.slice(0, path.lastIndexOf("/")) : "";
  return document.folderPath?.trim() || "notes";
}

// One document at a time, and the rules of when it is saved: shortly after a
// change, on request, on a policy change and after a long quiet spell.
export function TextEditorScreen(props: TextEditorScreenProps) {
  const { t } = useI18n();
  const { sessionSeed: seed } = props;
  const readOnly = seed?.readOnlyMessage !== undefined;
  // The file changed outside under unsaved edits: both versions wait for the user.
  const outside = seed?.outside;
  // The file is no longer read as a note: nothing is saved over it.
  const unreadable = seed?.unreadable;
  const held = props.holdSaves === true || outside !== undefined || unreadable !== undefined;
  // A detached document (its note was deleted) is saved only when asked.
  const detached = seed?.detached === true;

  const saving = useDocumentSaving(props, held);
  const { document, documentRef, status, changeDocument, save } = saving;
  const inherited = useRef<EffectivePolicy>(seed?.draft.pipelinePolicy === "Inherit" ? seed.draft.effectivePipelinePolicy : "Normal");
  useSeedSync(seed, saving, inherited);
  const { composing, composingRef, onText, onComposition } = useComposition(documentRef, changeDocument);
  const explicitSave = useExplicitSave(saving, readOnly, composingRef);
  const blocked = { readOnly, detached, held, composing };
  const autosaveDue = useAutosave(saving, document, blocked, props.autosaveDelayMs ?? 900);
  useIdleExtraction(saving, composingRef, blocked, props.idleDelayMs ?? 600_000);
  const characterCount = useShellReports(saving, readOnly, detached);

  const recallOffered = !readOnly && !isSchema(document);
  const recall = useRecall({
    documentKey: documentKey(document),
    readOnly: !recallOffered,
    sourceId: () => documentRef.current.sourceId,
    recall: props.gateway.recall ?? defaultRecall(),
    onRunningChange: props.onRecallRunningChange,
  });

  const workspaceRoot = props.workspaceRoot ?? "";
  const folder = imageFolder(document);
  const resolveImagePath = useCallback((relative: string) => resolveNoteRelativePath(workspaceRoot, folder, relative), [workspaceRoot, folder]);

  const togglePolicy = () => {
    if (readOnly) return;
    const current = documentRef.current;
    const policy = nextPolicy(current.pipelinePolicy);
    const next: EditorDocument = { ...current, pipelinePolicy: policy, effectivePipelinePolicy: policy === "Inherit" ? inherited.current : policy };
    changeDocument(next);
    if (isSavable(next)) void save("memo_toggle", next);
  };

  return (
    <section
      className="text-editor"
      aria-label={t("screen.textEditor.workspace.label")}
      data-save-status={status}
      data-autosave={autosaveDue ? "due" : "none"}
      data-document-key={documentKey(document)}
    >
      <EditorNotices
        readOnly={readOnly}
        readOnlyMessage={seed?.readOnlyMessage}
        detached={detached}
        outside={outside !== undefined}
        unreadable={unreadable}
        onSaveDetached={explicitSave}
        onResolveOutside={props.onResolveOutside}
        onImportUnreadable={props.onImportUnreadable}
        importing={props.importing}
      />
      <EditorSurface
        ariaLabel={t("screen.textEditor.bodyField.label")}
        placeholder={t("screen.textEditor.bodyField.placeholder")}
        documentKey={documentKey(document)}
        readOnly={readOnly}
        value={document.text}
        resolveImagePath={resolveImagePath}
        statusIndicator={isSchema(document) ? null : <PolicyIndicator policy={document.pipelinePolicy} readOnly={readOnly} onToggle={togglePolicy} />}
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
