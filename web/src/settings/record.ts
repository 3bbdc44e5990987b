import { isLocale, type Locale } from "../i18n/catalog";
import { asRecord, bool, field, finiteNumber, hasField, text, type Fields } from "../ipc/read";
import { normalizeLlmMode, type LlmMode } from "../ipc/storage";

// The workspace settings as the back end stores them, read from
// "load_settings" / "load_settings_fast", and the payload "save_settings" takes.

export const TRANSCRIPTION_PROVIDERS = ["openai-whisper-api", "local-whisper"] as const;
export type TranscriptionProvider = (typeof TRANSCRIPTION_PROVIDERS)[number];
export const WHISPER_LANGUAGES = ["auto", "en", "ja", "es", "zh"] as const;
export type WhisperLanguage = (typeof WHISPER_LANGUAGES)[number];

export type StoredModel = { kind: "providerDefault" } | { kind: "custom"; modelId: string };
export type StoredEffort = { kind: "providerDefault" } | { kind: "custom"; effort: string };

export interface GitSyncSettings {
  autoPushOnDream: boolean;
  autoPushOnSaveIdle: boolean;
  branch: string;
  enabled: boolean;
  idleDelayMinutes: number;
  remoteUrl: string | null;
}

export const DEFAULT_GIT_SYNC: Readonly<GitSyncSettings> = Object.freeze({
  autoPushOnDream: true,
  autoPushOnSaveIdle: true,
  branch: "main",
  enabled: false,
  idleDelayMinutes: 10,
  remoteUrl: null,
});

export interface KeyFlags {
  claudeApiKeyConfigured: boolean;
  openaiApiKeyConfigured: boolean;
  whisperApiKeyConfigured: boolean;
}

export interface SettingsRecord extends KeyFlags {
  llmMode: LlmMode;
  locale: Locale;
  whisperTranscriptionLanguage: WhisperLanguage;
  transcriptionProvider: TranscriptionProvider;
  localWhisperModelPath: string | null;
  claudeCodeCliExecutablePath: string | null;
  codexCliExecutablePath: string | null;
  dataRoot: string;
  conversationModel: StoredModel;
  backgroundModel: StoredModel;
  webSummaryModel: StoredModel;
  conversationEffort: StoredEffort;
  backgroundEffort: StoredEffort;
  webSummaryEffort: StoredEffort;
  coreBudgetTokens: number;
  actrDecay: number;
  retrievalWeight: number;
  storageWeight: number;
  incrementalIngestThreshold: number;
  dreamSchedule: string;
  dupeFilter?: { topK: number; weights: { name: number; tags: number } };
  autoMerge?: { threshold: number };
  gitSync: GitSyncSettings;
}

// null keeps the stored key, "" deletes it, any other text replaces it.
export interface SettingsPayload extends Omit<SettingsRecord, keyof KeyFlags> {
  claudeApiKey: string | null;
  openaiApiKey: string | null;
  whisperApiKey: string | null;
}

export const MODEL_USES = ["conversation", "background", "webSummary"] as const;
export type ModelUse = (typeof MODEL_USES)[number];

function optionalPath(value: unknown): string | null {
  return typeof value === "string" && value.trim() !== "" ? value : null;
}

function readModel(value: unknown): StoredModel {
  const record = asRecord(value);
  const id = record === undefined ? undefined : text(field(record, "modelId"));
  return record !== undefined && field(record, "kind") === "custom" && id !== undefined && id !== ""
    ? { kind: "custom", modelId: id }
    : { kind: "providerDefault" };
}

function readEffort(value: unknown): StoredEffort {
  const record = asRecord(value);
  const effort = record === undefined ? undefined : text(field(record, "effort"));
  return record !== undefined && field(record, "kind") === "custom" && effort !== undefined && effort !== ""
    ? { kind: "custom", effort }
    : { kind: "providerDefault" };
}

export function readKeyFlags(record: Fields): KeyFlags {
  // The snake-case twins are spelled out: "hasOpenAiApiKey" is stored as
  // "has_openai_api_key", which no mechanical conversion gives.
  const flag = (...keys: string[]) => keys.map((key) => (Object.hasOwn(record, key) ? bool(record[key]) : undefined)).find((v) => v !== undefined) ?? false;
  return {
    claudeApiKeyConfigured: flag("claudeApiKeyConfigured", "claude_api_key_configured", "hasClaudeApiKey", "has_claude_api_key"),
    openaiApiKeyConfigured: flag("openaiApiKeyConfigured", "openai_api_key_configured", "hasOpenAiApiKey", "has_openai_api_key"),
    whisperApiKeyConfigured: flag("whisperApiKeyConfigured", "whisper_api_key_configured", "hasWhisperApiKey", "has_whisper_api_key"),
  };
}

function readGitSync(value: unknown): GitSyncSettings {
  const record = asRecord(value) ?? {};
  const idle = finiteNumber(field(record, "idleDelayMinutes"));
  return {
    autoPushOnDream: bool(field(record, "autoPushOnDream")) ?? DEFAULT_GIT_SYNC.autoPushOnDream,
    autoPushOnSaveIdle: bool(field(record, "autoPushOnSaveIdle")) ?? DEFAULT_GIT_SYNC.autoPushOnSaveIdle,
    branch: text(field(record, "branch")) ?? DEFAULT_GIT_SYNC.branch,
    enabled: bool(field(record, "enabled")) ?? DEFAULT_GIT_SYNC.enabled,
    idleDelayMinutes: idle ?? DEFAULT_GIT_SYNC.idleDelayMinutes,
    remoteUrl: optionalPath(field(record, "remoteUrl")),
  };
}

// The record, or undefined when a required field is missing or unreadable.
export function readSettingsRecord(reply: unknown): SettingsRecord | undefined {
  const record = asRecord(reply);
  if (record === undefined) return undefined;
  const transcription = asRecord(field(record, "transcription"));
  const llmMode = normalizeLlmMode(hasField(record, "llmMode") ? field(record, "llmMode") : field(record, "provider"));
  const locale = field(record, "locale");
  const language = field(record, "whisperTranscriptionLanguage");
  const providerValue = field(record, "transcriptionProvider") ?? (transcription === undefined ? undefined : field(transcription, "provider"));
  const transcriptionProvider = providerValue === undefined ? "openai-whisper-api" : providerValue;
  const dataRoot = text(field(record, "dataRoot"));
  const numbers = (["coreBudgetTokens", "actrDecay", "retrievalWeight", "storageWeight", "incrementalIngestThreshold"] as const).map((key) =>
    finiteNumber(field(record, key)),
  );
  const dreamSchedule = text(field(record, "dreamSchedule"));
  if (llmMode === undefined || !isLocale(locale) || dataRoot === undefined || dreamSchedule === undefined) return undefined;
  if (!(WHISPER_LANGUAGES as readonly unknown[]).includes(language)) return undefined;
  if (!(TRANSCRIPTION_PROVIDERS as readonly unknown[]).includes(transcriptionProvider)) return undefined;
  if (numbers.some((value) => value === undefined)) return undefined;
  const [coreBudgetTokens, actrDecay, retrievalWeight, storageWeight, incrementalIngestThreshold] = numbers as number[];
  const modelPath = field(record, "localWhisperModelPath") ?? (transcription === undefined ? undefined : field(transcription, "localWhisperModelPath"));
  const result: SettingsRecord = {
    llmMode,
    locale,
    whisperTranscriptionLanguage: language as WhisperLanguage,
    transcriptionProvider: transcriptionProvider as TranscriptionProvider,
    localWhisperModelPath: optionalPath(modelPath),
    claudeCodeCliExecutablePath: optionalPath(field(record, "claudeCodeCliExecutablePath")),
    codexCliExecutablePath: optionalPath(field(record, "codexCliExecutablePath")),
    dataRoot,
    conversationModel: readModel(field(record, "conversationModel")),
    backgroundModel: readModel(field(record, "backgroundModel")),
    webSummaryModel: readModel(field(record, "webSummaryModel")),
    conversationEffort: readEffort(field(record, "conversationEffort")),
    backgroundEffort: readEffort(field(record, "backgroundEffort")),
    webSummaryEffort: readEffort(field(record, "webSummaryEffort")),
    coreBudgetTokens,
    actrDecay,
    retrievalWeight,
    storageWeight,
    incrementalIngestThreshold,
    dreamSchedule,
    gitSync: readGitSync(field(record, "gitSync")),
    ...readKeyFlags(record),
  };
  const dupe = asRecord(field(record, "dupeFilter"));
  if (dupe !== undefined) {
    const weights = asRecord(field(dupe, "weights")) ?? {};
    result.dupeFilter = {
      topK: finiteNumber(field(dupe, "topK")) ?? 200,
      weights: { name: finiteNumber(field(weights, "name")) ?? 0.7, tags: finiteNumber(field(weights, "tags")) ?? 0.3 },
    };
  }
  const merge = asRecord(field(record, "autoMerge"));
  if (merge !== undefined) result.autoMerge = { threshold: finiteNumber(field(merge, "threshold")) ?? 0.75 };
  return result;
}
