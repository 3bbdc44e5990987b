import { describe, expect, it } from "vitest";
import {
  readDreamStatus,
  readExtractionEnqueueReply,
  readGitSyncStatus,
  readPipelineJobStatusEvent,
  readProviderProbe,
  readSourceScopedExtractionEvent,
  readWhisperModelProgress,
} from "./records";
import { readProbeSettings } from "./statusClients";
import { readShellPreferences, DEFAULT_SHELL_PREFERENCES } from "./storage";

// Each table: a payload and what the reader makes of it (`undefined` = refused).
type Row = [string, unknown, unknown];

const job = { jobId: "j1", kind: "concept_extraction", status: "started", trigger: "save" };

describe.each<Row>([
  ["camel case", job, job],
  ["snake-case twin", { job_id: "j1", kind: "concept_extraction", status: "started", trigger: "save" }, job],
  ["failed with its error", { ...job, status: "failed", error: "boom" }, { ...job, status: "failed", error: "boom" }],
  ["failed with an empty error", { ...job, status: "failed", error: "" }, undefined],
  ["missing job id", { kind: "concept_extraction", status: "started", trigger: "save" }, undefined],
  ["blank job id", { ...job, jobId: "  " }, undefined],
  ["unknown kind", { ...job, kind: "dreaming" }, undefined],
  ["unknown trigger", { ...job, trigger: "idle" }, undefined],
  ["wrong type", { ...job, jobId: 7 }, undefined],
  ["not a record", ["j1"], undefined],
])("pipeline_job_status payload: %s", (_name, payload, expected) => {
  it("reads as expected", () => expect(readPipelineJobStatusEvent(payload)).toEqual(expected));
});

const completed = { sourceId: "s1", status: "completed", processedSourceIds: ["s1"], cooldownSkippedSourceIds: [] };

describe.each<Row>([
  ["started", { sourceId: "s1", status: "started" }, { sourceId: "s1", status: "started" }],
  ["snake-case twin", { source_id: "s1", status: "started" }, { sourceId: "s1", status: "started" }],
  ["completed with both lists", completed, completed],
  [
    "completed with snake-case lists",
    { source_id: "s1", status: "completed", processed_source_ids: [], cooldown_skipped_source_ids: ["s2"] },
    { sourceId: "s1", status: "completed", processedSourceIds: [], cooldownSkippedSourceIds: ["s2"] },
  ],
  ["completed without the cooldown list", { sourceId: "s1", status: "completed", processedSourceIds: [] }, undefined],
  ["completed with an empty id in a list", { ...completed, processedSourceIds: [""] }, undefined],
  ["failed with its error", { sourceId: "s1", status: "failed", error: "x" }, { sourceId: "s1", status: "failed", error: "x" }],
  ["failed without error", { sourceId: "s1", status: "failed" }, undefined],
  ["unknown status", { sourceId: "s1", status: "queued" }, undefined],
  ["empty source id", { sourceId: "", status: "started" }, undefined],
])("source_scoped_concept_extraction payload: %s", (_name, payload, expected) => {
  it("reads as expected", () => expect(readSourceScopedExtractionEvent(payload)).toEqual(expected));
});

const progress = { modelId: "base", phase: "downloading", receivedBytes: 10, totalBytes: 100 };

describe.each<Row>([
  ["camel case", progress, progress],
  ["snake-case twins", { model_id: "base", phase: "downloading", received_bytes: 10, total_bytes: 100 }, progress],
  [
    "absent total reads as null",
    { modelId: "tiny", phase: "verifying", receivedBytes: 0 },
    { modelId: "tiny", phase: "verifying", receivedBytes: 0, totalBytes: null },
  ],
  ["null total", { ...progress, totalBytes: null }, { ...progress, totalBytes: null }],
  ["negative received", { ...progress, receivedBytes: -1 }, undefined],
  ["non-finite received", { ...progress, receivedBytes: Number.POSITIVE_INFINITY }, undefined],
  ["NaN total", { ...progress, totalBytes: Number.NaN }, undefined],
  ["total as text", { ...progress, totalBytes: "100" }, undefined],
  ["unknown model", { ...progress, modelId: "huge" }, undefined],
  ["unknown phase", { ...progress, phase: "paused" }, undefined],
])("local_whisper_model_download_progress payload: %s", (_name, payload, expected) => {
  it("reads as expected", () => expect(readWhisperModelProgress(payload)).toEqual(expected));
});

const dream = { running: false, dreamSchedule: "0 3 * * *", lastRunAt: null, lastResult: null };

describe.each<Row>([
  ["never run", dream, dream],
  [
    "snake-case twins with a failed result",
    { running: true, dream_schedule: "0 3 * * *", last_run_at: "2026-01-02T03:04:05Z", last_result: { kind: "failed", message: null } },
    { running: true, dreamSchedule: "0 3 * * *", lastRunAt: "2026-01-02T03:04:05Z", lastResult: { kind: "failed", message: null } },
  ],
  ["missing lastRunAt", { running: false, dreamSchedule: "x", lastResult: null }, undefined],
  ["blank schedule", { ...dream, dreamSchedule: " " }, undefined],
  ["running as text", { ...dream, running: "false" }, undefined],
  ["unknown result kind", { ...dream, lastResult: { kind: "skipped", message: null } }, undefined],
  ["result without message", { ...dream, lastResult: { kind: "succeeded" } }, undefined],
])("dream_status reply: %s", (_name, reply, expected) => {
  it("reads as expected", () => expect(readDreamStatus(reply)).toEqual(expected));
});

const git = {
  enabled: true,
  running: false,
  pending: false,
  branch: "main",
  remoteUrl: null,
  lastSuccessAt: "2026-01-02T03:04:05Z",
  lastAttemptAt: null,
  lastError: null,
  lastCommitHash: "abc",
  lastTrigger: "manual",
};

describe.each<Row>([
  ["camel case", git, git],
  [
    "snake-case twins",
    {
      enabled: true,
      running: false,
      pending: false,
      branch: "main",
      remote_url: null,
      last_success_at: "2026-01-02T03:04:05Z",
      last_attempt_at: null,
      last_error: null,
      last_commit_hash: "abc",
      last_trigger: "manual",
    },
    git,
  ],
  ["missing lastError", Object.fromEntries(Object.entries(git).filter(([key]) => key !== "lastError")), undefined],
  ["unknown trigger", { ...git, lastTrigger: "cron" }, undefined],
  ["empty branch", { ...git, branch: "" }, undefined],
  ["pending as number", { ...git, pending: 0 }, undefined],
])("git_sync_status reply: %s", (_name, reply, expected) => {
  it("reads as expected", () => expect(readGitSyncStatus(reply)).toEqual(expected));
});

const probe = { provider: "codex-cli", state: "not-installed", detail: "codex not found", checkedAt: "2026-01-02T03:04:05Z" };

describe.each<Row>([
  ["camel case", probe, probe],
  ["snake-case state and twin key", { provider: "codex_cli", state: "not_installed", detail: "codex not found", checked_at: "2026-01-02T03:04:05Z" }, probe],
  [
    "absent checkedAt is now",
    { provider: "claude-api", state: "needs-credentials", detail: "" },
    { provider: "direct-api", state: "needs-credentials", detail: "", checkedAt: "NOW" },
  ],
  ["unknown state", { ...probe, state: "sleepy" }, undefined],
  ["unknown provider", { ...probe, provider: "gemini" }, undefined],
  ["detail of the wrong type", { ...probe, detail: null }, undefined],
])("probe_llm_provider_status reply: %s", (_name, reply, expected) => {
  it("reads as expected", () => expect(readProviderProbe(reply, () => "NOW")).toEqual(expected));
});

describe("source-scoped extraction enqueue reply", () => {
  it.each<Row>([
    ["both lists", { enqueuedSourceIds: ["a"], alreadyRunningSourceIds: ["b"] }, { enqueuedSourceIds: ["a"], alreadyRunningSourceIds: ["b"] }],
    ["snake-case twins", { enqueued_source_ids: ["a"], already_running_source_ids: [] }, { enqueuedSourceIds: ["a"], alreadyRunningSourceIds: [] }],
    ["absent lists read as empty", {}, { enqueuedSourceIds: [], alreadyRunningSourceIds: [] }],
  ])("%s", (_name, reply, expected) => expect(readExtractionEnqueueReply(reply)).toEqual(expected));

  it.each([
    ["a list of the wrong shape", { enqueuedSourceIds: "a" }],
    ["an empty id", { alreadyRunningSourceIds: [""] }],
    ["no record", null],
  ])("refuses %s", (_name, reply) => expect(() => readExtractionEnqueueReply(reply)).toThrow("source-scoped concept extraction enqueue payload is invalid"));
});

describe("settings read for the probe", () => {
  it.each<Row>([
    [
      "camel case",
      { locale: "ja", claudeCodeCliExecutablePath: " /opt/claude ", codexCliExecutablePath: null },
      { locale: "ja", claudeCodeCliExecutablePath: "/opt/claude", codexCliExecutablePath: null },
    ],
    [
      "snake-case twins",
      { locale: "es", claude_code_cli_executable_path: "", codex_cli_executable_path: "/bin/codex" },
      { locale: "es", claudeCodeCliExecutablePath: null, codexCliExecutablePath: "/bin/codex" },
    ],
    ["not a locale", { locale: "fr" }, { locale: undefined, claudeCodeCliExecutablePath: null, codexCliExecutablePath: null }],
  ])("%s", (_name, reply, expected) => expect(readProbeSettings(reply)).toEqual(expected));
});

describe.each<Row>([
  ["nothing stored", undefined, DEFAULT_SHELL_PREFERENCES],
  ["font scale out of range and an alias mode", { fontScale: 2, llmMode: "claude_api" }, { ...DEFAULT_SHELL_PREFERENCES, llmMode: "direct-api" }],
  ["another locale", { locale: "fr" }, DEFAULT_SHELL_PREFERENCES],
  [
    "every field readable",
    { locale: "zh", dataDirectory: "  /data/w ", fontScale: 1.3, llmMode: "open-ai-api", setupCompleted: true, startupGuideDismissed: true },
    { locale: "zh", dataDirectory: "/data/w", fontScale: 1.3, llmMode: "openai-api", setupCompleted: true, startupGuideDismissed: true },
  ],
  ["blank data directory", { dataDirectory: "   " }, DEFAULT_SHELL_PREFERENCES],
  ["non-finite font scale", { fontScale: Number.NaN }, DEFAULT_SHELL_PREFERENCES],
  ["booleans as texts", { setupCompleted: "true", startupGuideDismissed: 1 }, DEFAULT_SHELL_PREFERENCES],
  ["codex snake case", { llmMode: "codex_cli" }, { ...DEFAULT_SHELL_PREFERENCES, llmMode: "codex-cli" }],
  ["not a record", [1, 2], DEFAULT_SHELL_PREFERENCES],
])("stored shell preferences: %s", (_name, stored, expected) => {
  it("read field by field", () => expect(readShellPreferences(stored)).toEqual(expected));
});
