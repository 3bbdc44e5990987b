// The commands the capture screens send. Outside the window shell, or when the
// backend lacks a command, fixed stub answers stand in, so the screens can be
// shown in a browser.
import { invoke } from "../ipc/invoke";
import { asRecord, field, nonEmptyText, text } from "../ipc/read";
import { isInShell } from "../ipc/shell";
import { openDialog, resolveDirectory } from "../ipc/shellOperations";
import { isSkippedReason, type ImportResult, type JournalDraft, type SkippedFile, type WatchedSource } from "./captureModel";
import { canCaptureVoice, startVoiceCapture, transcribeRecording, type KeptRecording, type VoiceCaptureSession } from "./voiceCapture";

const INVALID_PAYLOAD = "validation.response.invalid";

function readSourceId(reply: unknown): string {
  const id = nonEmptyText(reply) ?? nonEmptyText(asRecord(reply) && field(asRecord(reply)!, "sourceId"));
  if (id === undefined) throw new Error(INVALID_PAYLOAD);
  return id.trim();
}

// ---- audio recording ----

export interface AudioScreenGateway {
  startVoiceCapture(): Promise<VoiceCaptureSession>;
  transcribeRecordedAudio(kept: KeptRecording): Promise<string>;
  saveJournalEntry(draft: JournalDraft): Promise<string>;
  fetchSavedNoteFilePath(sourceId: string): Promise<string>;
  supportsVoiceCapture(): boolean;
}

export const RECORDING_FILE_PREFIX = "recording-voice";

export function audioScreenGateway(): AudioScreenGateway {
  return {
    startVoiceCapture: () => startVoiceCapture(RECORDING_FILE_PREFIX),
    transcribeRecordedAudio: (kept) => transcribeRecording(kept),
    saveJournalEntry: async (draft) => readSourceId(await invoke("save_journal_entry", { draft })),
    fetchSavedNoteFilePath: async (sourceId) => {
      const note = asRecord(await invoke("fetch_note_by_source_id", { sourceId }));
      const path = note === undefined ? undefined : nonEmptyText(field(note, "filePath"));
      if (path === undefined) throw new Error(INVALID_PAYLOAD);
      return path;
    },
    supportsVoiceCapture: () => canCaptureVoice(),
  };
}

// ---- URL capture ----

export interface UrlSnapshotPreview {
  url: string;
  title: string;
  summary: string;
  summarySource: "summary" | "raw_text";
  fallbackReason: string | null;
  fetchedAt: string;
}

export function readPreview(reply: unknown): UrlSnapshotPreview {
  const record = asRecord(reply);
  if (record === undefined) throw new Error(INVALID_PAYLOAD);
  const url = text(field(record, "url"));
  const title = text(field(record, "title"));
  const summary = text(field(record, "summary"));
  const source = field(record, "summarySource");
  if (url === undefined || title === undefined || summary === undefined) throw new Error(INVALID_PAYLOAD);
  return {
    url,
    title,
    summary,
    summarySource: source === "raw_text" ? "raw_text" : "summary",
    fallbackReason: nonEmptyText(field(record, "fallbackReason")) ?? null,
    fetchedAt: text(field(record, "fetchedAt")) ?? "",
  };
}

export interface UrlSnapshotRequest {
  summary: string;
  targetFolderPath: string;
  title: string;
  url: string;
}

export const urlCaptureGateway = {
  fetchPreview: async (url: string) => readPreview(await invoke("fetch_url_snapshot_preview", { url })),
  save: async (request: UrlSnapshotRequest) => readSourceId(await invoke("save_url_snapshot", { request })),
};

// ---- pickers ----

// The documents directory of the path plug-in; null when it cannot be resolved.
export async function documentsDirectory(): Promise<string | null> {
  try {
    const path = await resolveDirectory("document");
    return typeof path === "string" && path.trim() !== "" ? path.replace(/[/\\]+$/, "") : null;
  } catch {
    return null;
  }
}

// The native picker for one file or one folder; null when cancelled or outside the shell.
export async function pickPath(kind: "file" | "directory", defaultPath: string): Promise<string | null> {
  if (!isInShell()) return null;
  const chosen = await openDialog({ directory: kind === "directory", multiple: false, defaultPath });
  return typeof chosen === "string" && chosen !== "" ? chosen : null;
}

// ---- watched files ----

function readWatchedSource(value: unknown): WatchedSource | undefined {
  const record = asRecord(value);
  if (record === undefined) return undefined;
  const sourceId = nonEmptyText(field(record, "sourceId"));
  const originalPath = text(field(record, "originalPath"));
  if (sourceId === undefined || originalPath === undefined) return undefined;
  const kind = field(record, "kind") === "directory" ? "directory" : "file";
  const status = field(record, "status");
  return {
    sourceId,
    title: text(field(record, "title")) ?? "",
    originalPath,
    kind,
    status: status === "changed" || status === "inaccessible" ? status : "watching",
    lastCheckedAt: nonEmptyText(field(record, "lastCheckedAt")) ?? null,
  };
}

export function readWatchedSources(reply: unknown): WatchedSource[] {
  if (!Array.isArray(reply)) throw new Error(INVALID_PAYLOAD);
  return reply.map((item) => {
    const source = readWatchedSource(item);
    if (source === undefined) throw new Error(INVALID_PAYLOAD);
    return source;
  });
}

export const watchedFilesGateway = {
  list: async () => readWatchedSources(await invoke("list_watched_files")),
  registerFile: async (path: string) => (await invoke("register_watched_file", { path }), 1),
  registerDirectory: async (path: string) => {
    const ids = await invoke("register_watched_directory", { path });
    if (!Array.isArray(ids)) throw new Error(INVALID_PAYLOAD);
    // The directory's own record comes first; the count is of its files.
    return Math.max(0, ids.length - 1);
  },
  unwatch: async (sourceId: string) => void (await invoke("unwatch", { sourceId })),
};

// ---- file import ----

export function readImportResult(reply: unknown): ImportResult {
  const record = asRecord(reply);
  const ids = record === undefined ? undefined : field(record, "importedSourceIds");
  if (record === undefined || !Array.isArray(ids) || !ids.every((id) => typeof id === "string")) throw new Error(INVALID_PAYLOAD);
  const skipped = field(record, "skippedFiles") ?? [];
  if (!Array.isArray(skipped)) throw new Error(INVALID_PAYLOAD);
  const skippedFiles = skipped.map((item): SkippedFile => {
    const entry = asRecord(item);
    const path = entry === undefined ? undefined : text(field(entry, "path"));
    const reason = entry === undefined ? undefined : field(entry, "reason");
    if (entry === undefined || path === undefined || !isSkippedReason(reason)) throw new Error(INVALID_PAYLOAD);
    return { path, reason, error: text(field(entry, "error")) ?? null };
  });
  return { importedSourceIds: ids as string[], detectedKind: text(field(record, "detectedKind")) ?? "", skippedFiles };
}

export const fileImportGateway = {
  importTarget: async (path: string, targetFolderPath: string | undefined, pipelinePolicy: "normal" | "memo_only") =>
    readImportResult(
      await invoke("import_selected_target", {
        path,
        ...(targetFolderPath !== undefined ? { targetFolderPath } : {}),
        pipelinePolicy,
      }),
    ),
  savedPaths: async (ids: string[]) => {
    const reply = await invoke("list_data_source_summaries", { ids });
    if (!Array.isArray(reply)) throw new Error(INVALID_PAYLOAD);
    return reply.map((item) => {
      const record = asRecord(item);
      return record === undefined ? undefined : text(field(record, "filePath"));
    });
  },
};
