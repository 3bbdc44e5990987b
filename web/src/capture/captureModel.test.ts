import { describe, expect, it } from "vitest";
import { CATALOG } from "../i18n/catalog";
import { readImportResult } from "./gateway";
import { audioErrorCategory, audioErrorDetailLine, audioErrorMessageKey, classifyAudioError } from "./audioErrors";
import {
  completedKind,
  expandDocumentsPath,
  formatElapsed,
  formatTimestamp,
  importErrorMessage,
  isFetchableUrl,
  journalDraft,
  notesRelativePath,
  railSteps,
  savedNotePaths,
  saveFolder,
  showsUrlError,
  groupSkippedFiles,
  leftOutIsKnown,
  successCopyKey,
  URL_CAPTURE_ERROR_KEYS,
  urlCaptureFailure,
  urlHost,
  visiblePath,
  watchedSummary,
  type WatchedSource,
} from "./captureModel";
import { fill, LOCALES, lookup, type MessageKey } from "../i18n/catalog";

const en = (key: string) => CATALOG.en[key] ?? key;

describe("audio error categories and messages", () => {
  it.each([
    [
      "auth.whisper.missing_credentials",
      "credentials",
      "Whisper credentials are missing or rejected. Open Settings, update the Whisper API key, then retry this session.",
    ],
    ["auth.whisper.failed", "credentials", "Whisper credentials are missing or rejected. Open Settings, update the Whisper API key, then retry this session."],
    [
      "NotAllowedError: The request is not allowed by the user agent or the platform in the current context.",
      "permission",
      "Microphone access is blocked. Allow quorvellin to use the microphone in the desktop's privacy settings, then try again.",
    ],
    [
      "Permission denied",
      "permission",
      "Microphone access is blocked. Allow quorvellin to use the microphone in the desktop's privacy settings, then try again.",
    ],
    ["unsupported.audio_recording", "unsupported", "This environment does not expose the required recording or transcription capability yet."],
    [
      "unsupported.audio_decode",
      "unsupported",
      "The recording could not be converted into the audio format Local Whisper expects. Discard it and record again, or switch the transcription provider in Settings.",
    ],
    ["api.whisper.failed", "retryable", "The failure looks temporary. Retry the same step and keep the current session or transcript in place."],
    ["infrastructure.whisper", "retryable", "The failure looks temporary. Retry the same step and keep the current session or transcript in place."],
    ["infrastructure.temporary_audio", "retryable", "The failure looks temporary. Retry the same step and keep the current session or transcript in place."],
    ["validation.transcript.empty", "validation", "Enter transcript text before saving a JournalEntry."],
    ["validation.recorded_audio.too_large", "validation", "This recording is over the 25 MB transcription limit. Discard it and record a shorter note."],
    [
      "validation.local_whisper.model_path_missing",
      "validation",
      "Local Whisper needs a model path. Open Settings, set the Local Whisper model path, then retry this session.",
    ],
    [
      "validation.local_whisper.audio_format",
      "validation",
      "The recording could not be converted into the audio format Local Whisper expects. Discard it and record again, or switch the transcription provider in Settings.",
    ],
    [
      "validation.recorded_audio.wav_normalization_failed",
      "validation",
      "The recording could not be converted into the audio format Local Whisper expects. Discard it and record again, or switch the transcription provider in Settings.",
    ],
    ["validation.recording.unexpected", "validation", "The current recording session is no longer valid. Discard the draft and start a fresh recording."],
    ["malformed.local_whisper.empty_transcript", "unexpected", "Local Whisper returned an empty transcript. Retry with a clearer or longer recording."],
    ["infrastructure.local_whisper", "unexpected", "Local Whisper could not run or load the configured model. Check the model path in Settings, then retry."],
    ["retry.audio_file.missing", "unexpected", "The command failed unexpectedly. Retry if the current session is still valid, or discard and start over."],
    [
      "infrastructure.recording.unexpected",
      "unexpected",
      "The command failed unexpectedly. Retry if the current session is still valid, or discard and start over.",
    ],
  ])("%s is %s", (detail, category, message) => {
    const error = classifyAudioError("transcribe", detail);
    expect(error.category).toBe(category);
    expect(en(audioErrorMessageKey(error))).toBe(message);
  });

  it("a refused microphone is recognised by its exception name", () => {
    const refusal = Object.assign(new Error("The request is denied."), { name: "NotAllowedError" });
    expect(classifyAudioError("start", refusal).category).toBe("permission");
  });

  it("auth comes before permission wording, and an empty failure is unexpected", () => {
    expect(audioErrorCategory("auth.whisper.permission denied")).toBe("credentials");
    expect(classifyAudioError("save", "").detail).toBe("infrastructure.recording.unexpected");
    expect(classifyAudioError("save", null).category).toBe("unexpected");
  });

  it.each([
    ["api.whisper.failed", "screen.audioRecording.error.detail.code"],
    ["Permission denied", "screen.audioRecording.error.detail.message"],
    ["validation.x-y_z.1", "screen.audioRecording.error.detail.code"],
  ])("the detail line of %s", (detail, key) => {
    expect(audioErrorDetailLine(classifyAudioError("start", detail)).key).toBe(key);
  });
});

describe("audio screen rules", () => {
  it.each([
    ["", "  Spoken words \n", "notes", "Spoken words", undefined],
    ["  Morning  ", " body ", "notes/inbox/", "# Morning\n\nbody", "Morning"],
    ["   ", "text", "  ", "text", undefined],
  ])("title %j and transcript %j", (title, transcript, folder, text, savedTitle) => {
    const draft = journalDraft(folder, "Normal", title, transcript);
    expect(draft.text).toBe(text);
    expect(draft.title).toBe(savedTitle);
    expect(draft.folderPath).toBe(saveFolder(folder));
    expect(draft.pipelinePolicy).toBe("normal");
    expect(draft.saveReason).toBe("explicit");
  });

  it("MemoOnly is sent as memo_only", () => {
    expect(journalDraft("notes", "MemoOnly", "", "x").pipelinePolicy).toBe("memo_only");
  });

  it.each([
    [0, "00:00"],
    [999, "00:00"],
    [61_000, "01:01"],
    [3_723_000, "62:03"],
  ])("%s ms reads %s", (ms, text) => expect(formatElapsed(ms)).toBe(text));

  it.each([
    ["/home/u/quorvellin/notes/inbox/a.md", "notes/inbox/a.md"],
    ["C:\\Users\\u\\notes\\old\\notes\\b.md", "notes/b.md"],
    ["notes/c.md", "notes/c.md"],
  ])("%s is shown as %s", (path, shown) => expect(notesRelativePath(path)).toBe(shown));

  it("the rail marks earlier steps complete, but none after an error", () => {
    expect(railSteps("ready").map((s) => s.mark)).toEqual(["complete", "complete", "complete", "current", "pending", "pending", "pending"]);
    expect(railSteps("error").map((s) => s.mark)).toEqual(["pending", "pending", "pending", "pending", "pending", "pending", "current"]);
  });
});

describe("URL check", () => {
  it.each([
    ["https://example.com/a", true, false],
    ["  http://example.com  ", true, false],
    ["ftp://example.com/file", false, true],
    ["example.com", false, true],
    ["javascript:alert(1)", false, true],
    ["file:///etc/passwd", false, true],
    ["", false, false],
    ["   ", false, false],
  ])("%j: fetchable %s, alert %s", (url, fetchable, alert) => {
    expect(isFetchableUrl(url)).toBe(fetchable);
    expect(showsUrlError(url)).toBe(alert);
  });
});

describe("URL capture failures", () => {
  const translate = (key: MessageKey, values: { host: string }) => fill(lookup("en", key), values);

  it("a network failure names the host the user typed, never its user-info, and keeps the code", () => {
    expect(urlHost(" https://reader:secret@docs.example.org:8443/manual?x ")).toBe("docs.example.org:8443");
    expect(urlCaptureFailure("network.web_page_unreachable", "The page could not be fetched", "http://user:pw@wiki.lan/a", translate)).toBe(
      "wiki.lan could not be reached. Check the address and the network connection. (network.web_page_unreachable)",
    );
    expect(urlCaptureFailure(new Error("validation.url_snapshot_title.too_long"), "Not saved", "https://a.test/", translate)).toBe(
      "The title is longer than 1 KiB. Shorten it and save again. (validation.url_snapshot_title.too_long)",
    );
    // An unknown code keeps the generic sentence; any other text follows it.
    expect(urlCaptureFailure("infrastructure.unexpected", "The page could not be fetched", "https://a.test/", translate)).toBe(
      "The page could not be fetched (infrastructure.unexpected)",
    );
    expect(urlCaptureFailure(undefined, "The page could not be fetched", "https://a.test/", translate)).toBe("The page could not be fetched");
  });

  it.each(LOCALES)("every code has a %s message that names the host or the limit", (locale) => {
    for (const [code, key] of Object.entries(URL_CAPTURE_ERROR_KEYS)) {
      const text = fill(lookup(locale, key), { host: "wiki.lan" });
      if (code.startsWith("network.")) expect(text, `${locale} ${code}`).toContain("wiki.lan");
      else expect(text, `${locale} ${code}`).toMatch(/KiB|MiB/);
    }
  });
});

describe("watched files and imports", () => {
  it("counts the changed and inaccessible sources", () => {
    const source = (status: WatchedSource["status"]): WatchedSource => ({
      sourceId: status,
      title: "",
      originalPath: "",
      kind: "file",
      status,
      lastCheckedAt: null,
    });
    expect(watchedSummary([source("watching"), source("changed"), source("changed"), source("inaccessible")])).toEqual({
      total: 4,
      changed: 2,
      inaccessible: 1,
    });
  });

  it.each([
    [null, "—"],
    ["not a time", "not a time"],
  ])("last checked %j reads %s", (value, shown) => expect(formatTimestamp(value, "en")).toBe(shown));

  it.each([
    ["~/Documents", "/home/u/Documents/", "/home/u/Documents"],
    ["~/Documents/sub/a.md", "/home/u/Documents", "/home/u/Documents/sub/a.md"],
    ["~/Documentsx", "/home/u/Documents", "~/Documentsx"],
    ["~/Documents", null, "~/Documents"],
  ])("%s with %s", (path, documents, expanded) => expect(expandDocumentsPath(path, documents)).toBe(expanded));

  it.each([
    ["validation.import.path_not_found", "The selected path was not found. Check the path or choose another file or directory."],
    ["validation.import.not_text", "This file is not text. Choose a Markdown, text, or JSONL file."],
    ["validation.request.invalid", "validation.request.invalid"],
    ["", "Import failed for an unknown reason."],
  ])("import failure %j", (detail, message) => expect(importErrorMessage(detail, en)).toBe(message));

  it.each([
    ["session_log_file", "directory", { kind: "file", profile: "sessionLog" }],
    ["session_log_directory", "file", { kind: "directory", profile: "sessionLog" }],
    ["directory", "file", { kind: "directory", profile: "default" }],
    ["file", "directory", { kind: "file", profile: "default" }],
    ["something", "directory", { kind: "directory", profile: "default" }],
  ] as const)("detected %s (chosen %s)", (detected, chosen, expected) => expect(completedKind(detected, chosen)).toEqual(expected));

  it("a folder's left-out files come grouped by reason in a fixed order, each group in path order", () => {
    const result = readImportResult({
      importedSourceIds: ["a"],
      detectedKind: "directory",
      skippedFiles: [
        { path: "x.md", reason: "empty", error: null },
        { path: "photo.jpg", reason: "unsupported_extension", error: null },
        { path: "x/y.md", reason: "empty", error: null },
        { path: "taken.md", reason: "refused", error: "validation.import.access_failed" },
        { path: "README", reason: "unsupported_extension", error: null },
      ],
    });
    expect(groupSkippedFiles(result.skippedFiles).map((group) => [group.reason, group.files.map((file) => file.path)])).toEqual([
      ["empty", ["x/y.md", "x.md"]],
      ["unsupported_extension", ["README", "photo.jpg"]],
      ["refused", ["taken.md"]],
    ]);
    expect(result.skippedFiles[3]!.error).toBe("validation.import.access_failed");
    // A file import's reply carries no list.
    expect(readImportResult({ importedSourceIds: ["a"], detectedKind: "file" }).skippedFiles).toEqual([]);
    expect(() => readImportResult({ importedSourceIds: [], detectedKind: "directory", skippedFiles: [{ path: "a", reason: "odd" }] })).toThrow();
    expect(leftOutIsKnown("directory")).toBe(true);
    expect(leftOutIsKnown("session_log_directory")).toBe(false);
  });

  it("a tab or a line break in a name is shown, not blank", () => {
    expect(visiblePath("tab\tname.md")).toBe("tab\u2409name.md");
    expect(visiblePath("sub/line\nbreak.md")).toBe("sub/line\u240abreak.md");
    expect(visiblePath("日本語.md")).toBe("日本語.md");
  });

  it("saved paths are trimmed, non-empty, listed once and sorted", () => {
    expect(savedNotePaths([" notes/b.md", "notes/a.md", "", null, "notes/b.md", undefined, "notes/a/z.md"])).toEqual([
      "notes/a/z.md",
      "notes/a.md",
      "notes/b.md",
    ]);
  });

  it("the success text follows the policy first, then a session log", () => {
    expect(successCopyKey("memo_only", "session_log_file")).toBe("screen.fileImport.state.success.memoOnlyCopy");
    expect(successCopyKey("normal", "session_log_directory")).toBe("screen.fileImport.state.success.sessionLogCopy");
    expect(successCopyKey("normal", "file")).toBe("screen.fileImport.state.success.copy");
  });
});
