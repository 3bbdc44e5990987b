import { normalizeLlmMode, type LlmMode } from "./storage";
import { asRecord, bool, field, finiteNumber, hasField, InvalidPayloadError, nonEmptyText, nonEmptyTextList, nullable, oneOf, text } from "./read";

// Readers of the records the shell receives: event payloads and the replies of
// the status commands. Each answers the record or `undefined` when the shape
// is wrong; callers attach their fixed error texts.

export const PIPELINE_JOB_KINDS = ["concept_extraction", "score_recalculation", "incremental_ingest"] as const;
export const PIPELINE_JOB_TRIGGERS = ["import", "save", "manual", "startup"] as const;

export type PipelineJobStatusEvent =
  | {
      status: "started" | "completed";
      jobId: string;
      kind: (typeof PIPELINE_JOB_KINDS)[number];
      trigger: (typeof PIPELINE_JOB_TRIGGERS)[number];
    }
  | {
      status: "failed";
      jobId: string;
      kind: (typeof PIPELINE_JOB_KINDS)[number];
      trigger: (typeof PIPELINE_JOB_TRIGGERS)[number];
      error: string;
    };

export function readPipelineJobStatusEvent(payload: unknown): PipelineJobStatusEvent | undefined {
  const record = asRecord(payload);
  if (record === undefined) return undefined;
  const jobId = nonEmptyText(field(record, "jobId"));
  const kind = oneOf(field(record, "kind"), PIPELINE_JOB_KINDS);
  const status = oneOf(field(record, "status"), ["started", "completed", "failed"] as const);
  const trigger = oneOf(field(record, "trigger"), PIPELINE_JOB_TRIGGERS);
  if (jobId === undefined || kind === undefined || status === undefined || trigger === undefined) return undefined;
  if (status !== "failed") return { status, jobId, kind, trigger };
  const error = nonEmptyText(field(record, "error"));
  return error === undefined ? undefined : { status, jobId, kind, trigger, error };
}

export type SourceScopedExtractionEvent =
  | { status: "started"; sourceId: string }
  | { status: "completed"; sourceId: string; processedSourceIds: string[]; cooldownSkippedSourceIds: string[] }
  | { status: "failed"; sourceId: string; error: string };

export function readSourceScopedExtractionEvent(payload: unknown): SourceScopedExtractionEvent | undefined {
  const record = asRecord(payload);
  if (record === undefined) return undefined;
  const sourceId = nonEmptyText(field(record, "sourceId"));
  if (sourceId === undefined) return undefined;
  switch (field(record, "status")) {
    case "started":
      return { status: "started", sourceId };
    case "completed": {
      const processedSourceIds = nonEmptyTextList(field(record, "processedSourceIds"));
      const cooldownSkippedSourceIds = nonEmptyTextList(field(record, "cooldownSkippedSourceIds"));
      if (processedSourceIds === undefined || cooldownSkippedSourceIds === undefined) return undefined;
      return { status: "completed", sourceId, processedSourceIds, cooldownSkippedSourceIds };
    }
    case "failed": {
      const error = nonEmptyText(field(record, "error"));
      return error === undefined ? undefined : { status: "failed", sourceId, error };
    }
    default:
      return undefined;
  }
}

export const WHISPER_MODEL_IDS = ["tiny", "base", "small", "medium", "large-v3-turbo"] as const;
export const WHISPER_PHASES = ["downloading", "verifying", "complete", "failed"] as const;

export interface WhisperModelProgress {
  modelId: (typeof WHISPER_MODEL_IDS)[number];
  phase: (typeof WHISPER_PHASES)[number];
  receivedBytes: number;
  totalBytes: number | null;
}

export function readWhisperModelProgress(payload: unknown): WhisperModelProgress | undefined {
  const record = asRecord(payload);
  if (record === undefined) return undefined;
  const modelId = oneOf(field(record, "modelId"), WHISPER_MODEL_IDS);
  const phase = oneOf(field(record, "phase"), WHISPER_PHASES);
  const receivedBytes = finiteNumber(field(record, "receivedBytes"));
  const total = field(record, "totalBytes");
  const totalBytes = total === undefined || total === null ? null : finiteNumber(total);
  if (modelId === undefined || phase === undefined || receivedBytes === undefined || receivedBytes < 0) return undefined;
  if (totalBytes === undefined) return undefined;
  return { modelId, phase, receivedBytes, totalBytes };
}

export interface DreamStatus {
  running: boolean;
  dreamSchedule: string;
  lastRunAt: string | null;
  lastResult: { kind: "succeeded" | "failed"; message: string | null } | null;
}

export function readDreamStatus(reply: unknown): DreamStatus | undefined {
  const record = asRecord(reply);
  if (record === undefined) return undefined;
  const running = bool(field(record, "running"));
  const dreamSchedule = nonEmptyText(field(record, "dreamSchedule"));
  const lastRunAt = nullable(record, "lastRunAt", text);
  const lastResult = nullable(record, "lastResult", (value) => {
    const result = asRecord(value);
    if (result === undefined) return undefined;
    const kind = oneOf(field(result, "kind"), ["succeeded", "failed"] as const);
    const message = nullable(result, "message", text);
    return kind === undefined || message === undefined ? undefined : { kind, message };
  });
  if (running === undefined || dreamSchedule === undefined || lastRunAt === undefined || lastResult === undefined) {
    return undefined;
  }
  return { running, dreamSchedule, lastRunAt, lastResult };
}

export const GIT_SYNC_TRIGGERS = ["dream-completed", "save-idle", "manual"] as const;

export interface GitSyncStatus {
  enabled: boolean;
  running: boolean;
  pending: boolean;
  branch: string;
  remoteUrl: string | null;
  lastSuccessAt: string | null;
  lastAttemptAt: string | null;
  lastError: string | null;
  lastCommitHash: string | null;
  lastTrigger: (typeof GIT_SYNC_TRIGGERS)[number] | null;
}

export function readGitSyncStatus(reply: unknown): GitSyncStatus | undefined {
  const record = asRecord(reply);
  if (record === undefined) return undefined;
  const enabled = bool(field(record, "enabled"));
  const running = bool(field(record, "running"));
  const pending = bool(field(record, "pending"));
  const branch = nonEmptyText(field(record, "branch"));
  const optionalTexts = (["remoteUrl", "lastSuccessAt", "lastAttemptAt", "lastError", "lastCommitHash"] as const).map((key) => nullable(record, key, text));
  const lastTrigger = nullable(record, "lastTrigger", (value) => oneOf(value, GIT_SYNC_TRIGGERS));
  if (enabled === undefined || running === undefined || pending === undefined || branch === undefined) return undefined;
  if (optionalTexts.some((value) => value === undefined) || lastTrigger === undefined) return undefined;
  const [remoteUrl, lastSuccessAt, lastAttemptAt, lastError, lastCommitHash] = optionalTexts as (string | null)[];
  return { enabled, running, pending, branch, remoteUrl, lastSuccessAt, lastAttemptAt, lastError, lastCommitHash, lastTrigger };
}

export const PROVIDER_STATES = ["ready", "auth-required", "needs-credentials", "not-installed", "error"] as const;
export type ProviderState = (typeof PROVIDER_STATES)[number];

export interface ProviderProbe {
  provider: LlmMode;
  state: ProviderState;
  detail: string;
  checkedAt: string;
}

export function readProviderProbe(reply: unknown, now: () => string = () => new Date().toISOString()): ProviderProbe | undefined {
  const record = asRecord(reply);
  if (record === undefined) return undefined;
  const provider = normalizeLlmMode(field(record, "provider"));
  const rawState = field(record, "state");
  const state = oneOf(typeof rawState === "string" ? rawState.replaceAll("_", "-") : rawState, PROVIDER_STATES);
  const detail = text(field(record, "detail"));
  const checkedAt = hasField(record, "checkedAt") ? text(field(record, "checkedAt")) : now();
  if (provider === undefined || state === undefined || detail === undefined || checkedAt === undefined) return undefined;
  return { provider, state, detail, checkedAt };
}

export interface ExtractionEnqueueReply {
  enqueuedSourceIds: string[];
  alreadyRunningSourceIds: string[];
}

export function readExtractionEnqueueReply(reply: unknown): ExtractionEnqueueReply {
  const record = asRecord(reply);
  const list = (key: string) => {
    const value = record === undefined ? undefined : field(record, key);
    return value === undefined ? [] : nonEmptyTextList(value);
  };
  const enqueuedSourceIds = list("enqueuedSourceIds");
  const alreadyRunningSourceIds = list("alreadyRunningSourceIds");
  if (record === undefined || enqueuedSourceIds === undefined || alreadyRunningSourceIds === undefined) {
    throw new InvalidPayloadError("source-scoped concept extraction enqueue payload is invalid");
  }
  return { enqueuedSourceIds, alreadyRunningSourceIds };
}
