import type { FrontmatterProblem } from "../notes/frontmatterProblem";
// The document record the editor works on, and the rules of when and where
// it is saved. Pure functions only: the screen and the tab model share them.

export type PolicyState = "Inherit" | "Normal" | "MemoOnly";
export type EffectivePolicy = "Normal" | "MemoOnly";
export type SourceType = "JournalEntry" | "ImportedFile" | "WebSnapshot" | "WorkspaceSchema";
export type SaveStatus = "unsaved" | "saving" | "saved";
export type SaveReason = "autosave" | "explicit" | "idle" | "memo_toggle";

export interface EditorDocument {
  folderPath?: string;
  pipelinePolicy: PolicyState;
  effectivePipelinePolicy: EffectivePolicy;
  sourceId?: string;
  sourceType?: SourceType;
  text: string;
  title: string;
  filePath?: string;
}

export interface SessionSeed {
  draft: EditorDocument;
  lastSavedFingerprint: string | null;
  lastSavedAt: string | null;
  saveStatus: SaveStatus;
  readOnlyMessage?: string;
  detached?: boolean;
  // The file's own version, written by another program while the tab held
  // unsaved edits: nothing is saved over it until the user picks one.
  outside?: EditorDocument;
  // Steps each time the tab took the file's text from the disk: the editor
  // then takes the document whole.
  revision?: number;
  // The file is no longer read as a note: nothing is saved over it.
  unreadable?: FrontmatterProblem;
}

export const DEFAULT_EDITOR_TEXT = "# Untitled\n\n";
export const WORKSPACE_SCHEMA_ID = "workspace-schema";

function trimmed(value: string | undefined): string | undefined {
  const text = value?.trim() ?? "";
  return text === "" ? undefined : text;
}

// The JSON text of the saved fields in a fixed order: two documents with the
// same fingerprint have nothing to save between them.
const fingerprints = new WeakMap<EditorDocument, string>();

export function fingerprint(document: EditorDocument): string {
  // Documents are never changed in place, so one text per record serves every
  // comparison; a large note is serialised once per change, not once per look.
  const known = fingerprints.get(document);
  if (known !== undefined) return known;
  const computed = computeFingerprint(document);
  fingerprints.set(document, computed);
  return computed;
}

function computeFingerprint(document: EditorDocument): string {
  const record: Record<string, string> = {};
  const folderPath = trimmed(document.folderPath);
  if (folderPath !== undefined) record.folderPath = folderPath;
  record.pipelinePolicy = document.pipelinePolicy ?? "Inherit";
  const sourceId = trimmed(document.sourceId);
  if (sourceId !== undefined) record.sourceId = sourceId;
  record.text = document.text;
  const title = trimmed(document.title);
  if (title !== undefined) record.title = title;
  return JSON.stringify(record);
}

// The text a fingerprint was taken of.
export function fingerprintText(print: string | null): string | null {
  if (print === null) return null;
  try {
    const text = (JSON.parse(print) as { text?: unknown }).text;
    return typeof text === "string" ? text : null;
  } catch {
    return null;
  }
}

// Two texts of a note read alike: the file keeps a line feed at its end that
// the editor may not have.
export function sameNoteText(a: string, b: string): boolean {
  return a.replace(/\s+$/u, "") === b.replace(/\s+$/u, "");
}

// The smallest replacement that turns one text into another: the common start
// and end stay, so a caret outside the changed part keeps its place.
export function textChange(from: string, to: string): { from: number; to: number; insert: string } | null {
  if (from === to) return null;
  let start = 0;
  const limit = Math.min(from.length, to.length);
  while (start < limit && from.charCodeAt(start) === to.charCodeAt(start)) start++;
  let end = 0;
  while (end < limit - start && from.charCodeAt(from.length - 1 - end) === to.charCodeAt(to.length - 1 - end)) end++;
  return { from: start, to: from.length - end, insert: to.slice(start, to.length - end) };
}

export function documentKey(document: EditorDocument): string {
  return document.sourceId ?? `draft:${document.folderPath ?? ""}:${document.title}`;
}

export function isSchema(document: EditorDocument): boolean {
  return document.sourceType === "WorkspaceSchema";
}

export function isSavable(document: EditorDocument): boolean {
  return isSchema(document) || /\S/u.test(document.text);
}

export function isUntouchedNewNote(document: EditorDocument): boolean {
  return (
    document.sourceId === undefined &&
    document.pipelinePolicy === "Inherit" &&
    document.effectivePipelinePolicy === "Normal" &&
    document.text === DEFAULT_EDITOR_TEXT
  );
}

export function newNote(folderPath = "notes", effective: EffectivePolicy = "Normal"): EditorDocument {
  return { folderPath, pipelinePolicy: "Inherit", effectivePipelinePolicy: effective, text: DEFAULT_EDITOR_TEXT, title: "" };
}

export function nextPolicy(policy: PolicyState): PolicyState {
  return policy === "Inherit" ? "Normal" : policy === "Normal" ? "MemoOnly" : "Inherit";
}

export function policyArgument(policy: PolicyState): "inherit" | "normal" | "memo_only" {
  return policy === "Normal" ? "normal" : policy === "MemoOnly" ? "memo_only" : "inherit";
}

const SURROGATE_PAIR = /[\uD800-\uDBFF][\uDC00-\uDFFF]/g;

// Code points, not UTF-16 units: each surrogate pair counts once.
export function codePointCount(text: string): number {
  return text.length - (text.match(SURROGATE_PAIR)?.length ?? 0);
}

// A save passed to the pending slot while another runs: an explicit or policy
// save replaces what waits, a timer save only fills an empty slot.
export function mergePendingReason(pending: SaveReason | null, asked: SaveReason): SaveReason {
  if (asked === "explicit" || asked === "memo_toggle") return asked;
  return pending ?? asked;
}

export type SaveRoute =
  | { command: "save_workspace_schema"; args: { request: { body: string } } }
  | { command: "save_imported_file_note" | "save_web_snapshot_note"; args: { draft: Record<string, string> } }
  | { command: "save_journal_entry"; args: { draft: Record<string, string> } };

export class SaveRouteError extends Error {}

function compact(fields: Record<string, string | undefined>): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [key, value] of Object.entries(fields)) if (value !== undefined) out[key] = value;
  return out;
}

// Which command saves a document and with which argument.
export function saveRoute(document: EditorDocument, reason: SaveReason): SaveRoute {
  const policy = policyArgument(document.pipelinePolicy);
  const sourceId = trimmed(document.sourceId);
  const title = trimmed(document.title);
  switch (document.sourceType) {
    case "WorkspaceSchema":
      return { command: "save_workspace_schema", args: { request: { body: document.text } } };
    case "ImportedFile":
    case "WebSnapshot": {
      if (sourceId === undefined) {
        throw new SaveRouteError(document.sourceType === "ImportedFile" ? "unsupported.imported_file_editor_save" : "unsupported.web_snapshot_editor_save");
      }
      return {
        command: document.sourceType === "ImportedFile" ? "save_imported_file_note" : "save_web_snapshot_note",
        args: { draft: compact({ pipelinePolicy: policy, sourceId, text: document.text, title }) },
      };
    }
    default:
      return {
        command: "save_journal_entry",
        args: {
          draft: compact({
            folderPath: trimmed(document.folderPath),
            pipelinePolicy: policy,
            saveReason: reason,
            sourceId,
            text: document.text,
            title,
          }),
        },
      };
  }
}

const MAPPED_ERRORS = {
  "unsupported.imported_file_editor_save": "screen.textEditor.error.unsupportedImportedFile",
  "unsupported.web_snapshot_editor_save": "screen.textEditor.error.unsupportedWebSnapshot",
  "unsupported.workspace_schema_editor_save": "screen.textEditor.error.unsupportedWorkspaceSchema",
  "validation.request.invalid": "screen.textEditor.error.invalidRequest",
} as const;

export type SaveErrorKey = (typeof MAPPED_ERRORS)[keyof typeof MAPPED_ERRORS];

export function errorText(error: unknown): string {
  const text = (typeof error === "string" ? error : error instanceof Error ? error.message : String(error ?? "")).trim();
  return text === "" ? "unknown error" : text;
}

// The message of a failed save: four codes have their own text, everything
// else is shown as it came.
export function saveErrorMessage(error: unknown, t: (key: SaveErrorKey) => string): string {
  const text = errorText(error);
  return Object.hasOwn(MAPPED_ERRORS, text) ? t(MAPPED_ERRORS[text as keyof typeof MAPPED_ERRORS]) : text;
}
