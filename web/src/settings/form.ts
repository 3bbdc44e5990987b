import type { Locale, MessageKey } from "../i18n/catalog";
import {
  keyToSave,
  providerDirty,
  providerErrors,
  providerPayload,
  providerValuesFromRecord,
  type ModelOptions,
  type ProviderFormValues,
} from "./providerForm";
import type { KeyFlags, SettingsPayload, SettingsRecord, TranscriptionProvider, WhisperLanguage } from "./record";

// The whole settings form: one text per number field (so half-typed input
// shows), its validation, its dirty test against the stored record and the
// payload "save_settings" takes.

export const DREAM_PRESETS = { "daily-0300": "0 3 * * *", "daily-0600": "0 6 * * *" } as const;
export type DreamPreset = keyof typeof DREAM_PRESETS | "custom";

export interface SettingsForm extends ProviderFormValues {
  locale: Locale;
  transcriptionProvider: TranscriptionProvider;
  localWhisperModelPath: string;
  whisperTranscriptionLanguage: WhisperLanguage;
  whisperApiKey: string;
  clearWhisperApiKey: boolean;
  coreBudgetTokens: string;
  actrDecay: string;
  retrievalWeight: string;
  storageWeight: string;
  incrementalIngestThreshold: string;
  autoMergeThreshold: string;
  dupeFilterTopK: string;
  dupeFilterNameWeight: string;
  dupeFilterTagsWeight: string;
  dreamSchedulePreset: DreamPreset;
  dreamScheduleCustom: string;
  gitSyncEnabled: boolean;
  gitSyncAutoPushOnDream: boolean;
  gitSyncAutoPushOnSaveIdle: boolean;
  gitSyncRemoteUrl: string;
  gitSyncBranch: string;
  gitSyncIdleDelayMinutes: string;
}

export type FormErrors = Partial<Record<keyof SettingsForm | "dataRoot", MessageKey>>;

export function formFromRecord(record: SettingsRecord): SettingsForm {
  const preset = (Object.keys(DREAM_PRESETS) as (keyof typeof DREAM_PRESETS)[]).find((key) => DREAM_PRESETS[key] === record.dreamSchedule);
  return {
    ...providerValuesFromRecord(record),
    locale: record.locale,
    transcriptionProvider: record.transcriptionProvider,
    localWhisperModelPath: record.localWhisperModelPath ?? "",
    whisperTranscriptionLanguage: record.whisperTranscriptionLanguage,
    whisperApiKey: "",
    clearWhisperApiKey: false,
    coreBudgetTokens: String(record.coreBudgetTokens),
    actrDecay: String(record.actrDecay),
    retrievalWeight: String(record.retrievalWeight),
    storageWeight: String(record.storageWeight),
    incrementalIngestThreshold: String(record.incrementalIngestThreshold),
    autoMergeThreshold: String(record.autoMerge?.threshold ?? 0.75),
    dupeFilterTopK: String(record.dupeFilter?.topK ?? 200),
    dupeFilterNameWeight: String(record.dupeFilter?.weights.name ?? 0.7),
    dupeFilterTagsWeight: String(record.dupeFilter?.weights.tags ?? 0.3),
    dreamSchedulePreset: preset ?? "custom",
    dreamScheduleCustom: preset === undefined ? record.dreamSchedule : "",
    gitSyncEnabled: record.gitSync.enabled,
    gitSyncAutoPushOnDream: record.gitSync.autoPushOnDream,
    gitSyncAutoPushOnSaveIdle: record.gitSync.autoPushOnSaveIdle,
    gitSyncRemoteUrl: record.gitSync.remoteUrl ?? "",
    gitSyncBranch: record.gitSync.branch,
    gitSyncIdleDelayMinutes: String(record.gitSync.idleDelayMinutes),
  };
}

// Optional "-" and digits, base 10; anything else (12.5, 1e3, blanks) is no integer.
export function parseInteger(text: string): number | null {
  const trimmed = text.trim();
  return /^-?\d+$/.test(trimmed) ? Number.parseInt(trimmed, 10) : null;
}

export function parseDecimal(text: string): number | null {
  if (text.trim() === "") return null;
  const value = Number(text);
  return Number.isFinite(value) ? value : null;
}

const inRange = (value: number | null, low: number, high: number) => value !== null && value >= low && value <= high;

export function resolvedDreamSchedule(form: SettingsForm): string {
  return form.dreamSchedulePreset === "custom" ? form.dreamScheduleCustom.trim() : DREAM_PRESETS[form.dreamSchedulePreset];
}

export function validateForm(form: SettingsForm, stored: SettingsRecord, flags: KeyFlags): FormErrors {
  const errors: FormErrors = { ...providerErrors(form, flags) };
  if (stored.dataRoot.trim() === "") errors.dataRoot = "screen.settings.validation.dataRoot.required";
  const budget = parseInteger(form.coreBudgetTokens);
  // "-0" parses as zero and is refused with the rest below 1.
  if (budget === null || budget < 1) errors.coreBudgetTokens = "screen.settings.validation.coreBudgetTokens.range";
  if (!inRange(parseInteger(form.incrementalIngestThreshold), 1, 500)) {
    errors.incrementalIngestThreshold = "screen.settings.validation.incrementalIngestThreshold.range";
  }
  if (!inRange(parseDecimal(form.actrDecay), 0.01, 1)) errors.actrDecay = "screen.settings.validation.actrDecay.range";
  if (!inRange(parseDecimal(form.retrievalWeight), 0, 1)) errors.retrievalWeight = "screen.settings.validation.retrievalWeight.range";
  if (!inRange(parseDecimal(form.storageWeight), 0, 1)) errors.storageWeight = "screen.settings.validation.storageWeight.range";
  if (!inRange(parseDecimal(form.autoMergeThreshold), 0, 1)) {
    errors.autoMergeThreshold = "screen.settings.validation.autoMergeThreshold.range";
  }
  if (!inRange(parseInteger(form.dupeFilterTopK), 1, 10000)) errors.dupeFilterTopK = "screen.settings.validation.dupeFilterTopK.range";
  const name = parseDecimal(form.dupeFilterNameWeight);
  const tags = parseDecimal(form.dupeFilterTagsWeight);
  if (!inRange(name, 0, 1)) errors.dupeFilterNameWeight = "screen.settings.validation.dupeFilterWeight.range";
  if (!inRange(tags, 0, 1)) errors.dupeFilterTagsWeight = "screen.settings.validation.dupeFilterWeight.range";
  if (inRange(name, 0, 1) && inRange(tags, 0, 1) && Math.abs((name as number) + (tags as number) - 1) > 0.01) {
    errors.dupeFilterTagsWeight = "screen.settings.validation.dupeFilterWeight.total";
  }
  if (form.dreamSchedulePreset === "custom" && form.dreamScheduleCustom.trim() === "") {
    errors.dreamScheduleCustom = "screen.settings.validation.dreamSchedule.required";
  }
  if (form.gitSyncEnabled) {
    if (form.gitSyncRemoteUrl.trim() === "") errors.gitSyncRemoteUrl = "screen.settings.validation.gitSyncRemoteUrl.required";
    if (form.gitSyncBranch.trim() === "") errors.gitSyncBranch = "screen.settings.validation.gitSyncBranch.required";
    if (!inRange(parseInteger(form.gitSyncIdleDelayMinutes), 1, 500)) {
      errors.gitSyncIdleDelayMinutes = "screen.settings.validation.gitSyncIdleDelayMinutes.range";
    }
  }
  return errors;
}

const trimmedOrNull = (text: string) => (text.trim() === "" ? null : text.trim());

// The payload, or null when a number does not parse.
export function buildPayload(form: SettingsForm, stored: SettingsRecord, options: ModelOptions | null): SettingsPayload | null {
  const integers = [form.coreBudgetTokens, form.incrementalIngestThreshold, form.dupeFilterTopK, form.gitSyncIdleDelayMinutes].map(parseInteger);
  const decimals = [
    form.actrDecay,
    form.retrievalWeight,
    form.storageWeight,
    form.autoMergeThreshold,
    form.dupeFilterNameWeight,
    form.dupeFilterTagsWeight,
  ].map(parseDecimal);
  const idle = integers[3] ?? (form.gitSyncEnabled ? null : stored.gitSync.idleDelayMinutes);
  if (integers.slice(0, 3).some((value) => value === null) || decimals.some((value) => value === null) || idle === null) return null;
  const [coreBudgetTokens, incrementalIngestThreshold, topK] = integers as number[];
  const [actrDecay, retrievalWeight, storageWeight, threshold, nameWeight, tagsWeight] = decimals as number[];
  return {
    ...providerPayload(form, options),
    locale: form.locale,
    whisperTranscriptionLanguage: form.whisperTranscriptionLanguage,
    transcriptionProvider: form.transcriptionProvider,
    localWhisperModelPath: trimmedOrNull(form.localWhisperModelPath),
    whisperApiKey: keyToSave(form.whisperApiKey, form.clearWhisperApiKey),
    dataRoot: stored.dataRoot,
    coreBudgetTokens,
    actrDecay,
    retrievalWeight,
    storageWeight,
    incrementalIngestThreshold,
    dreamSchedule: resolvedDreamSchedule(form),
    dupeFilter: { topK, weights: { name: nameWeight, tags: tagsWeight } },
    autoMerge: { threshold },
    gitSync: {
      enabled: form.gitSyncEnabled,
      autoPushOnDream: form.gitSyncAutoPushOnDream,
      autoPushOnSaveIdle: form.gitSyncAutoPushOnSaveIdle,
      branch: form.gitSyncBranch.trim(),
      remoteUrl: trimmedOrNull(form.gitSyncRemoteUrl),
      idleDelayMinutes: idle,
    },
  };
}

export function isDirty(form: SettingsForm, stored: SettingsRecord, options: ModelOptions | null): boolean {
  if (providerDirty(form, stored, options)) return true;
  const numberChanged = (text: string, value: number | undefined) => value === undefined || text !== String(value);
  const git = stored.gitSync;
  return (
    form.locale !== stored.locale ||
    form.transcriptionProvider !== stored.transcriptionProvider ||
    form.localWhisperModelPath !== (stored.localWhisperModelPath ?? "") ||
    form.whisperTranscriptionLanguage !== stored.whisperTranscriptionLanguage ||
    form.whisperApiKey.trim() !== "" ||
    form.clearWhisperApiKey ||
    numberChanged(form.coreBudgetTokens, stored.coreBudgetTokens) ||
    numberChanged(form.actrDecay, stored.actrDecay) ||
    numberChanged(form.retrievalWeight, stored.retrievalWeight) ||
    numberChanged(form.storageWeight, stored.storageWeight) ||
    numberChanged(form.incrementalIngestThreshold, stored.incrementalIngestThreshold) ||
    numberChanged(form.autoMergeThreshold, stored.autoMerge?.threshold ?? 0.75) ||
    numberChanged(form.dupeFilterTopK, stored.dupeFilter?.topK ?? 200) ||
    numberChanged(form.dupeFilterNameWeight, stored.dupeFilter?.weights.name ?? 0.7) ||
    numberChanged(form.dupeFilterTagsWeight, stored.dupeFilter?.weights.tags ?? 0.3) ||
    resolvedDreamSchedule(form) !== stored.dreamSchedule ||
    form.gitSyncEnabled !== git.enabled ||
    form.gitSyncAutoPushOnDream !== git.autoPushOnDream ||
    form.gitSyncAutoPushOnSaveIdle !== git.autoPushOnSaveIdle ||
    form.gitSyncRemoteUrl !== (git.remoteUrl ?? "") ||
    form.gitSyncBranch !== git.branch ||
    form.gitSyncIdleDelayMinutes !== String(git.idleDelayMinutes)
  );
}

// The stored record after a successful save: a key sent as text is now
// configured, one sent empty is gone, null leaves the flag as it was.
export function recordAfterSave(payload: SettingsPayload, before: SettingsRecord): SettingsRecord {
  const { claudeApiKey, openaiApiKey, whisperApiKey, ...fields } = payload;
  const after = (configured: boolean, sent: string | null) => (sent === null ? configured : sent !== "");
  return {
    ...fields,
    claudeApiKeyConfigured: after(before.claudeApiKeyConfigured, claudeApiKey),
    openaiApiKeyConfigured: after(before.openaiApiKeyConfigured, openaiApiKey),
    whisperApiKeyConfigured: after(before.whisperApiKeyConfigured, whisperApiKey),
  };
}
