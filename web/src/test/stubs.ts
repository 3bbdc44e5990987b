// Stand-in records for tests: the settings and git sync statuses a fresh
// install answers, and the record a save leaves behind.
import type { GitSyncStatus } from "../ipc/records";
import { recordAfterSave } from "../settings/form";
import { DEFAULT_GIT_SYNC, type SettingsRecord } from "../settings/record";

// Only the three "configured" flags stand for the keys: a key itself is never kept.
export const STUB_DEFAULTS: SettingsRecord = {
  llmMode: "claude-cli",
  locale: "en",
  whisperTranscriptionLanguage: "auto",
  transcriptionProvider: "openai-whisper-api",
  localWhisperModelPath: null,
  claudeCodeCliExecutablePath: null,
  codexCliExecutablePath: null,
  dataRoot: "~/Documents/quorvellin/",
  conversationModel: { kind: "providerDefault" },
  backgroundModel: { kind: "providerDefault" },
  webSummaryModel: { kind: "providerDefault" },
  conversationEffort: { kind: "providerDefault" },
  backgroundEffort: { kind: "providerDefault" },
  webSummaryEffort: { kind: "providerDefault" },
  coreBudgetTokens: 2000,
  actrDecay: 0.5,
  retrievalWeight: 0.6,
  storageWeight: 0.4,
  incrementalIngestThreshold: 20,
  dreamSchedule: "0 3 * * *",
  dupeFilter: { topK: 200, weights: { name: 0.7, tags: 0.3 } },
  autoMerge: { threshold: 0.75 },
  gitSync: { ...DEFAULT_GIT_SYNC },
  claudeApiKeyConfigured: false,
  openaiApiKeyConfigured: false,
  whisperApiKeyConfigured: false,
};

export const stubSave = recordAfterSave;

export const OUTSIDE_SHELL_GIT_SYNC_STATUS: GitSyncStatus = {
  enabled: false,
  running: false,
  pending: false,
  branch: "main",
  remoteUrl: null,
  lastSuccessAt: null,
  lastAttemptAt: null,
  lastError: null,
  lastCommitHash: null,
  lastTrigger: null,
};
