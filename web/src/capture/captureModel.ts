// The pure rules of the capture screens: what is sent, what is shown.
import type { MessageKey } from "../i18n/catalog";
import { failureMessage } from "../ipc/errors";

// ---- shared ----

// The selected notes folder as a save target: trimmed, without a trailing
// "/", "notes" when blank.
export function saveFolder(folderPath: string | null | undefined): string {
  const trimmed = (folderPath ?? "").trim().replace(/\/+$/, "");
  return trimmed === "" ? "notes" : trimmed;
}

// A timestamp in the locale's medium date and short time; the raw text when it
// does not parse; "—" when there is none.
export function formatTimestamp(value: string | null | undefined, locale: string): string {
  if (value === null || value === undefined || value.trim() === "") return "—";
  const parsed = new Date(value);
  if (Number.isNaN(parsed.getTime())) return value;
  try {
    return new Intl.DateTimeFormat(locale, { dateStyle: "medium", timeStyle: "short" }).format(parsed);
  } catch {
    return value;
  }
}

// "~/Documents" or a path below it, expanded with the resolved documents
// directory (trailing separators removed); unchanged when it cannot be.
export function expandDocumentsPath(path: string, documentsDirectory: string | null): string {
  if (documentsDirectory === null) return path;
  const root = documentsDirectory.replace(/[/\\]+$/, "");
  if (root === "") return path;
  if (path === "~/Documents") return root;
  if (path.startsWith("~/Documents/")) return `${root}/${path.slice("~/Documents/".length)}`;
  return path;
}

// ---- audio recording ----

export type AudioState = "idle" | "recording" | "transcribing" | "ready" | "saving" | "saved" | "error";
export const AUDIO_STATES: readonly AudioState[] = ["idle", "recording", "transcribing", "ready", "saving", "saved", "error"];

// Each step of the status rail: the current one, those before it complete
// (unless the state is an error), those after it pending.
export function railSteps(state: AudioState): { state: AudioState; mark: "current" | "complete" | "pending" }[] {
  const index = AUDIO_STATES.indexOf(state);
  return AUDIO_STATES.map((step, position) => ({
    state: step,
    mark: position === index ? "current" : position < index && state !== "error" ? "complete" : "pending",
  }));
}

// Minutes and seconds, each at least two digits; minutes go past 60.
export function formatElapsed(milliseconds: number): string {
  const total = Math.max(0, Math.floor(milliseconds / 1000));
  const minutes = Math.floor(total / 60);
  const seconds = total % 60;
  return `${String(minutes).padStart(2, "0")}:${String(seconds).padStart(2, "0")}`;
}

// The journal text: "# title", an empty line and the transcript, all trimmed;
// the transcript alone when the title is blank.
export function journalText(title: string, transcript: string): string {
  const heading = title.trim();
  const body = transcript.trim();
  return heading === "" ? body : `# ${heading}\n\n${body}`;
}

export function codePointCount(text: string): number {
  return Array.from(text).length;
}

export interface JournalDraft {
  folderPath?: string;
  pipelinePolicy: "normal" | "memo_only";
  saveReason: "explicit";
  text: string;
  title?: string;
}

export function journalDraft(folder: string, policy: "Normal" | "MemoOnly", title: string, transcript: string): JournalDraft {
  const folderPath = saveFolder(folder);
  const trimmedTitle = title.trim();
  return {
    ...(folderPath !== "" ? { folderPath } : {}),
    pipelinePolicy: policy === "MemoOnly" ? "memo_only" : "normal",
    saveReason: "explicit",
    text: journalText(title, transcript),
    ...(trimmedTitle !== "" ? { title: trimmedTitle } : {}),
  };
}

// A saved note's path from its last "/notes/" segment on ("\" read as "/").
export function notesRelativePath(filePath: string): string {
  const path = filePath.replace(/\\/g, "/");
  const index = path.lastIndexOf("/notes/");
  return index < 0 ? path : path.slice(index + 1);
}

// ---- URL capture ----

export function isFetchableUrl(url: string): boolean {
  const trimmed = url.trim();
  if (trimmed === "") return false;
  try {
    const parsed = new URL(trimmed);
    return parsed.protocol === "http:" || parsed.protocol === "https:";
  } catch {
    return false;
  }
}

// Whether the field shows the validation alert: a non-empty URL that cannot be fetched.
export function showsUrlError(url: string): boolean {
  return url.trim() !== "" && !isFetchableUrl(url);
}

// The codes a failed fetch or save answers that the screen words itself: the
// network failures name the page's host, a refused save the field and its limit.
export const URL_CAPTURE_ERROR_KEYS: Readonly<Record<string, MessageKey>> = {
  "network.web_page_unreachable": "screen.urlCapture.error.network.unreachable",
  "network.web_page_timeout": "screen.urlCapture.error.network.timeout",
  "network.web_page_status": "screen.urlCapture.error.network.status",
  "network.web_page_redirect_refused": "screen.urlCapture.error.network.redirect",
  "network.web_page_unsupported_type": "screen.urlCapture.error.network.unsupportedType",
  "network.web_page_no_text": "screen.urlCapture.error.network.noText",
  "network.web_page_too_large": "screen.urlCapture.error.network.tooLarge",
  "network.web_page_failed": "screen.urlCapture.error.network.failed",
  "validation.url_snapshot_summary.too_long": "screen.urlCapture.error.tooLong.summary",
  "validation.url_snapshot_title.too_long": "screen.urlCapture.error.tooLong.title",
  "validation.url_snapshot_url.too_long": "screen.urlCapture.error.tooLong.url",
};

// The host of an address as the user reads it (never its user-info); the
// trimmed text when it does not parse.
export function urlHost(url: string): string {
  try {
    return new URL(url.trim()).host || url.trim();
  } catch {
    return url.trim();
  }
}

// What a failed fetch or save of `url` shows: a known code's message with the
// host filled in and the code after it, otherwise the generic message (see
// failureMessage).
export function urlCaptureFailure(error: unknown, generic: string, url: string, translate: (key: MessageKey, values: { host: string }) => string): string {
  const host = urlHost(url);
  const known: Record<string, string> = {};
  for (const [code, key] of Object.entries(URL_CAPTURE_ERROR_KEYS)) known[code] = translate(key, { host });
  return failureMessage(error, generic, known);
}

// ---- watched files ----

export interface WatchedSource {
  sourceId: string;
  title: string;
  originalPath: string;
  kind: "file" | "directory";
  status: "watching" | "changed" | "inaccessible";
  lastCheckedAt: string | null;
}

export function watchedSummary(sources: readonly WatchedSource[]): { total: number; changed: number; inaccessible: number } {
  return {
    total: sources.length,
    changed: sources.filter((source) => source.status === "changed").length,
    inaccessible: sources.filter((source) => source.status === "inaccessible").length,
  };
}

// ---- file import ----

export type ImportKind = "file" | "directory";

// Why a file of an imported folder did not become a note, as the backend names it.
export const SKIPPED_REASONS = ["empty", "not_text", "unsupported_extension", "control_character", "too_large", "symbolic_link", "refused"] as const;
export type SkippedReason = (typeof SKIPPED_REASONS)[number];

export interface SkippedFile {
  // Relative to the imported folder.
  path: string;
  reason: SkippedReason;
  // The refusal's error code, for "refused".
  error: string | null;
}

export interface ImportResult {
  importedSourceIds: string[];
  detectedKind: string;
  skippedFiles: SkippedFile[];
}

export const SKIPPED_REASON_TEXT: Readonly<Record<SkippedReason, MessageKey>> = {
  empty: "screen.fileImport.leftOut.reason.empty",
  not_text: "screen.fileImport.leftOut.reason.notText",
  unsupported_extension: "screen.fileImport.leftOut.reason.unsupportedExtension",
  control_character: "screen.fileImport.leftOut.reason.controlCharacter",
  too_large: "screen.fileImport.leftOut.reason.tooLarge",
  symbolic_link: "screen.fileImport.leftOut.reason.symbolicLink",
  refused: "screen.fileImport.leftOut.reason.refused",
};

export function isSkippedReason(value: unknown): value is SkippedReason {
  return typeof value === "string" && (SKIPPED_REASONS as readonly string[]).includes(value);
}

// Path order, folder by folder, so "x/y.md" comes before "x.md" as in the folder itself.
export function comparePaths(a: string, b: string): number {
  const left = a.split("/");
  const right = b.split("/");
  for (let i = 0; i < Math.min(left.length, right.length); i += 1) {
    if (left[i] !== right[i]) return left[i]! < right[i]! ? -1 : 1;
  }
  return left.length - right.length;
}

// A tab or a line break in a name shows as its control picture (␉, ␊), not as blank space.
export function visiblePath(path: string): string {
  let shown = "";
  for (const c of path) {
    const code = c.charCodeAt(0);
    shown += code < 0x20 ? String.fromCharCode(0x2400 + code) : code === 0x7f ? "\u2421" : c;
  }
  return shown;
}

export interface SkippedGroup {
  reason: SkippedReason;
  files: SkippedFile[];
}

// The files left out, one group per reason (in a fixed order, empty groups
// dropped), each group's paths sorted.
export function groupSkippedFiles(files: readonly SkippedFile[]): SkippedGroup[] {
  return SKIPPED_REASONS.map((reason) => ({
    reason,
    files: files.filter((file) => file.reason === reason).sort((a, b) => comparePaths(a.path, b.path)),
  })).filter((group) => group.files.length > 0);
}

// A session-log folder takes only its logs and does not list what it passes over.
export function leftOutIsKnown(detected: string): boolean {
  return detected !== "session_log_directory";
}

const IMPORT_ERRORS: Readonly<Record<string, MessageKey>> = {
  "validation.import.path_not_found": "screen.fileImport.error.pathNotFound",
  "validation.import.unsupported_target": "screen.fileImport.error.unsupportedTarget",
  "validation.import.not_text": "screen.fileImport.error.notText",
  "validation.import.no_supported_files": "screen.fileImport.error.noSupportedFiles",
  "validation.import.access_failed": "screen.fileImport.error.accessFailed",
};

// A known code's message, any other text unchanged, no text the unknown message.
export function importErrorMessage(detail: string, t: (key: MessageKey) => string): string {
  const key = IMPORT_ERRORS[detail.trim()];
  if (key !== undefined) return t(key);
  return detail.trim() === "" ? t("screen.fileImport.error.unknown") : detail;
}

// The kind and profile the shell hears of, from what the backend detected.
export function completedKind(detected: string, chosen: ImportKind): { kind: ImportKind; profile: "default" | "sessionLog" } {
  switch (detected) {
    case "session_log_file":
      return { kind: "file", profile: "sessionLog" };
    case "session_log_directory":
      return { kind: "directory", profile: "sessionLog" };
    case "directory":
      return { kind: "directory", profile: "default" };
    case "file":
      return { kind: "file", profile: "default" };
    default:
      return { kind: chosen, profile: "default" };
  }
}

export function isSessionLogKind(detected: string): boolean {
  return detected === "session_log_file" || detected === "session_log_directory";
}

// Trimmed, non-empty file paths without repeats, sorted.
export function savedNotePaths(paths: readonly (string | null | undefined)[]): string[] {
  const seen = new Set<string>();
  const result: string[] = [];
  for (const path of paths) {
    const trimmed = (path ?? "").trim();
    if (trimmed === "" || seen.has(trimmed)) continue;
    seen.add(trimmed);
    result.push(trimmed);
  }
  return result.sort(comparePaths);
}

export function successCopyKey(policy: "normal" | "memo_only", detected: string): MessageKey {
  if (policy === "memo_only") return "screen.fileImport.state.success.memoOnlyCopy";
  return isSessionLogKind(detected) ? "screen.fileImport.state.success.sessionLogCopy" : "screen.fileImport.state.success.copy";
}
