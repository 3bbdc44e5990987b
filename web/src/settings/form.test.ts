import { describe, expect, it } from "vitest";
import { buildPayload, formFromRecord, isDirty, recordAfterSave, validateForm, type SettingsForm } from "./form";
import { readSettingsRecord, type SettingsRecord } from "./record";

const stored = readSettingsRecord({
  llmMode: "claude-cli",
  locale: "en",
  whisperTranscriptionLanguage: "auto",
  transcriptionProvider: "openai-whisper-api",
  dataRoot: "/home/you/Documents/quorvellin",
  coreBudgetTokens: 2000,
  actrDecay: 0.5,
  retrievalWeight: 0.6,
  storageWeight: 0.4,
  incrementalIngestThreshold: 20,
  dreamSchedule: "0 6 * * *",
  dupeFilter: { topK: 200, weights: { name: 0.7, tags: 0.3 } },
  autoMerge: { threshold: 0.75 },
  gitSync: { enabled: false, branch: "main", remoteUrl: null, idleDelayMinutes: 10, autoPushOnDream: true, autoPushOnSaveIdle: true },
  whisperApiKeyConfigured: true,
}) as SettingsRecord;
const flags = { claudeApiKeyConfigured: false, openaiApiKeyConfigured: false, whisperApiKeyConfigured: true };
const base = formFromRecord(stored);
const errorsOf = (changes: Partial<SettingsForm>) => validateForm({ ...base, ...changes }, stored, flags);

describe("settings form rules", () => {
  it.each([
    [{ dupeFilterNameWeight: "0.7", dupeFilterTagsWeight: "0.3" }, {}],
    [{ dupeFilterNameWeight: "0.7", dupeFilterTagsWeight: "0.31" }, { dupeFilterTagsWeight: "screen.settings.validation.dupeFilterWeight.total" }],
    [{ dupeFilterNameWeight: "0.705", dupeFilterTagsWeight: "0.3" }, {}],
    [{ dupeFilterNameWeight: "1.2" }, { dupeFilterNameWeight: "screen.settings.validation.dupeFilterWeight.range" }],
    [{ coreBudgetTokens: "12.5" }, { coreBudgetTokens: "screen.settings.validation.coreBudgetTokens.range" }],
    [{ coreBudgetTokens: "0" }, { coreBudgetTokens: "screen.settings.validation.coreBudgetTokens.range" }],
    [{ coreBudgetTokens: "-0" }, { coreBudgetTokens: "screen.settings.validation.coreBudgetTokens.range" }],
    [{ coreBudgetTokens: "1" }, {}],
    [{ coreBudgetTokens: "1e3" }, { coreBudgetTokens: "screen.settings.validation.coreBudgetTokens.range" }],
    [{ incrementalIngestThreshold: "501" }, { incrementalIngestThreshold: "screen.settings.validation.incrementalIngestThreshold.range" }],
    [{ actrDecay: "0.009" }, { actrDecay: "screen.settings.validation.actrDecay.range" }],
    [{ actrDecay: " " }, { actrDecay: "screen.settings.validation.actrDecay.range" }],
    [{ retrievalWeight: "1.0" }, {}],
    [{ storageWeight: "-0.1" }, { storageWeight: "screen.settings.validation.storageWeight.range" }],
    [{ autoMergeThreshold: "NaN" }, { autoMergeThreshold: "screen.settings.validation.autoMergeThreshold.range" }],
    [{ dupeFilterTopK: "10001" }, { dupeFilterTopK: "screen.settings.validation.dupeFilterTopK.range" }],
    [{ dreamSchedulePreset: "custom", dreamScheduleCustom: "  " }, { dreamScheduleCustom: "screen.settings.validation.dreamSchedule.required" }],
    [
      { gitSyncEnabled: true, gitSyncRemoteUrl: "", gitSyncBranch: " ", gitSyncIdleDelayMinutes: "0" },
      {
        gitSyncRemoteUrl: "screen.settings.validation.gitSyncRemoteUrl.required",
        gitSyncBranch: "screen.settings.validation.gitSyncBranch.required",
        gitSyncIdleDelayMinutes: "screen.settings.validation.gitSyncIdleDelayMinutes.range",
      },
    ],
    // Turning git sync off makes its rules disappear.
    [{ gitSyncEnabled: false, gitSyncRemoteUrl: "", gitSyncBranch: "", gitSyncIdleDelayMinutes: "x" }, {}],
  ] as [Partial<SettingsForm>, object][])("%j gives %j", (changes, errors) => {
    expect(errorsOf(changes)).toEqual(errors);
  });

  it("opens a preset schedule as its preset and any other as custom text", () => {
    expect([base.dreamSchedulePreset, base.dreamScheduleCustom]).toEqual(["daily-0600", ""]);
    const monday = formFromRecord({ ...stored, dreamSchedule: "0 6 * * 1" });
    expect([monday.dreamSchedulePreset, monday.dreamScheduleCustom]).toEqual(["custom", "0 6 * * 1"]);
  });
});

describe("dirty test and payload", () => {
  it.each([
    [{}, false],
    [{ locale: "ja" }, true],
    [{ coreBudgetTokens: "2000.0" }, true],
    [{ whisperApiKey: "  " }, false],
    [{ whisperApiKey: "sk" }, true],
    [{ clearWhisperApiKey: true }, true],
    [{ dreamSchedulePreset: "custom", dreamScheduleCustom: " 0 6 * * * " }, false],
    [{ gitSyncIdleDelayMinutes: "010" }, true],
    [{ claudeCodeCliExecutableMode: "custom", claudeCodeCliExecutablePath: "   " }, false],
  ] as [Partial<SettingsForm>, boolean][])("%j is dirty: %s", (changes, dirty) => {
    expect(isDirty({ ...base, ...changes }, stored, null)).toBe(dirty);
  });

  it("builds the payload with trimmed texts, the stored data root and the key rule, and updates the flags", () => {
    const form: SettingsForm = {
      ...base,
      gitSyncEnabled: true,
      gitSyncRemoteUrl: "  git@host:me/notes.git ",
      gitSyncBranch: " trunk ",
      localWhisperModelPath: "  ",
      clearWhisperApiKey: true,
      dreamSchedulePreset: "custom",
      dreamScheduleCustom: " 30 2 * * * ",
    };
    const payload = buildPayload(form, stored, null);
    expect(payload).toMatchObject({
      dataRoot: "/home/you/Documents/quorvellin",
      localWhisperModelPath: null,
      whisperApiKey: "",
      claudeApiKey: null,
      dreamSchedule: "30 2 * * *",
      gitSync: { enabled: true, remoteUrl: "git@host:me/notes.git", branch: "trunk", idleDelayMinutes: 10 },
      dupeFilter: { topK: 200, weights: { name: 0.7, tags: 0.3 } },
    });
    expect(recordAfterSave(payload!, stored).whisperApiKeyConfigured).toBe(false);
    expect(buildPayload({ ...base, actrDecay: "x" }, stored, null)).toBeNull();
  });
});
