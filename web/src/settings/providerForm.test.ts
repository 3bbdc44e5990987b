import { describe, expect, it } from "vitest";
import { stubSave } from "../test/stubs";
import {
  changeProvider,
  chooseModel,
  keyBadge,
  modelIdError,
  providerDirty,
  providerErrors,
  providerPayload,
  providerValuesFromRecord,
  readModelOptions,
  shownModelValue,
  type ModelOptions,
  type ProviderFormValues,
} from "./providerForm";
import { readSettingsRecord, type SettingsRecord } from "./record";

const STORED_REPLY = {
  llmMode: "codex-cli",
  locale: "en",
  whisperTranscriptionLanguage: "auto",
  transcriptionProvider: "openai-whisper-api",
  localWhisperModelPath: null,
  claudeCodeCliExecutablePath: null,
  codexCliExecutablePath: "  ",
  dataRoot: "/home/you/Documents/quorvellin",
  conversationModel: { kind: "custom", modelId: "gpt-5-codex" },
  backgroundModel: { kind: "custom", modelId: "my-own-model" },
  webSummaryModel: { kind: "custom" },
  conversationEffort: { kind: "custom", effort: "high" },
  backgroundEffort: { kind: "providerDefault" },
  webSummaryEffort: { kind: "providerDefault" },
  coreBudgetTokens: 2000,
  actrDecay: 0.5,
  retrievalWeight: 0.6,
  storageWeight: 0.4,
  incrementalIngestThreshold: 20,
  dreamSchedule: "0 3 * * *",
  has_openai_api_key: true,
};

const stored = readSettingsRecord(STORED_REPLY) as SettingsRecord;

const codexOptions: ModelOptions = readModelOptions({
  provider: "codex-cli",
  supportsCustom: true,
  models: [{ modelId: "gpt-5-codex", label: "GPT-5 Codex" }],
  effortOptions: [{ effort: "low", label: "Low" }, { effort: "high", label: "High" }, { bad: true }],
  supportsEffortOverride: true,
});

describe("settings record reader", () => {
  it("reads blanks as none, a custom entry without id as provider default and the has* key flags", () => {
    expect(stored.codexCliExecutablePath).toBeNull();
    expect(stored.webSummaryModel).toEqual({ kind: "providerDefault" });
    expect(stored.openaiApiKeyConfigured).toBe(true);
    expect(stored.gitSync).toEqual({ autoPushOnDream: true, autoPushOnSaveIdle: true, branch: "main", enabled: false, idleDelayMinutes: 10, remoteUrl: null });
  });

  it.each(["llmMode", "locale", "dataRoot", "coreBudgetTokens", "dreamSchedule", "whisperTranscriptionLanguage"])("refuses a reply without %s", (key) => {
    const reply: Record<string, unknown> = { ...STORED_REPLY };
    delete reply[key];
    expect(readSettingsRecord(reply)).toBeUndefined();
  });

  it("drops malformed effort entries but refuses a malformed model entry", () => {
    expect(codexOptions.effortOptions.map((option) => option.effort)).toEqual(["low", "high"]);
    expect(() => readModelOptions({ provider: "x", supportsCustom: true, models: [{ modelId: "a" }] })).toThrow(
      "list_llm_model_options returned an invalid model options payload",
    );
  });
});

describe("provider form", () => {
  const values = providerValuesFromRecord(stored);

  it("switching provider resets catalogue and catalogued loaded models, keeps typed ids and clears efforts", () => {
    const typed = { ...values, webSummaryModel: chooseModel("custom", values.webSummaryModel) };
    const withTyped: ProviderFormValues = { ...typed, webSummaryModel: { kind: "custom", modelId: "typed-id", origin: "custom" } };
    const picked = { ...withTyped, conversationModel: chooseModel("gpt-5-codex", withTyped.conversationModel) };
    const switched = changeProvider(picked, "openai-api", codexOptions);
    expect(switched.conversationModel).toEqual({ kind: "providerDefault" });
    expect(switched.backgroundModel).toEqual({ kind: "custom", modelId: "my-own-model", origin: "loaded" });
    expect(switched.webSummaryModel).toEqual({ kind: "custom", modelId: "typed-id", origin: "custom" });
    expect(switched.conversationEffort).toEqual({ kind: "providerDefault" });
    // Without a loaded catalogue every loaded id falls back.
    expect(changeProvider(values, "openai-api", null).backgroundModel).toEqual({ kind: "providerDefault" });
  });

  it("shows a catalogue id as itself and any other custom id as Custom", () => {
    expect(shownModelValue(values.conversationModel, codexOptions)).toBe("gpt-5-codex");
    expect(shownModelValue(values.backgroundModel, codexOptions)).toBe("custom");
    expect(shownModelValue(values.webSummaryModel, codexOptions)).toBe("default");
  });

  it.each([
    ["", "screen.settings.validation.modelId.required"],
    [" id", "screen.settings.validation.modelId.whitespace"],
    ["id\u0007", "screen.settings.validation.modelId.control"],
    ["a".repeat(128), null],
    ["a".repeat(129), "screen.settings.validation.modelId.length"],
  ])("model id %j gives %s", (id, error) => {
    expect(modelIdError(id)).toBe(error);
  });

  it.each([
    ["direct-api", false, "", { claudeApiKey: "screen.settings.validation.claudeApiKey.required" }],
    ["direct-api", true, "", {}],
    ["openai-api", false, "  ", { openaiApiKey: "screen.settings.validation.openaiApiKey.required" }],
    ["openai-api", false, "sk-new", {}],
  ] as const)("%s with stored key %s and input %j", (mode, configured, input, errors) => {
    const form = { ...values, llmMode: mode, claudeApiKey: input, openaiApiKey: input } as ProviderFormValues;
    const flags = { claudeApiKeyConfigured: configured, openaiApiKeyConfigured: configured, whisperApiKeyConfigured: false };
    expect(providerErrors(form, flags)).toEqual(errors);
  });

  it("validates the CLI path only for the current provider in custom mode", () => {
    const custom: ProviderFormValues = { ...values, codexCliExecutableMode: "custom", codexCliExecutablePath: "", claudeCodeCliExecutableMode: "custom" };
    const flags = { claudeApiKeyConfigured: false, openaiApiKeyConfigured: false, whisperApiKeyConfigured: false };
    expect(providerErrors(custom, flags)).toEqual({ codexCliExecutablePath: "screen.settings.validation.cliExecutablePath.required" });
  });

  it("a stored effort the provider does not offer is saved back to default and makes the form dirty", () => {
    const without = { ...codexOptions, effortOptions: [{ effort: "low", label: "Low" }] };
    expect(providerDirty(values, stored, codexOptions)).toBe(false);
    expect(providerDirty(values, stored, without)).toBe(true);
    expect(providerPayload(values, without).conversationEffort).toEqual({ kind: "providerDefault" });
  });

  it("typing a key and clearing it again leaves the form clean; only the current provider's key is sent", () => {
    const openai = { ...values, llmMode: "openai-api" as const };
    const storedOpenai = { ...stored, llmMode: "openai-api" as const };
    expect(providerDirty({ ...openai, openaiApiKey: "sk" }, storedOpenai, codexOptions)).toBe(true);
    expect(providerDirty({ ...openai, openaiApiKey: "" }, storedOpenai, codexOptions)).toBe(false);
    const payload = providerPayload({ ...openai, openaiApiKey: " sk-1 ", claudeApiKey: "sk-ant" }, codexOptions);
    expect([payload.openaiApiKey, payload.claudeApiKey]).toEqual(["sk-1", null]);
    expect(providerPayload({ ...openai, clearOpenaiApiKey: true }, codexOptions).openaiApiKey).toBe("");
  });

  it.each([
    ["x", false, false, "pending"],
    ["", true, true, "clearing"],
    ["", false, true, "configured"],
    ["", false, false, "missing"],
  ] as const)("key badge for input %j clear %s stored %s", (input, clear, configured, badge) => {
    expect(keyBadge(input, clear, configured)).toBe(badge);
  });

  it("the browser stub keeps the three flags after a save, never a key", () => {
    const { claudeApiKeyConfigured, openaiApiKeyConfigured, whisperApiKeyConfigured, ...fields } = stored;
    void claudeApiKeyConfigured;
    void openaiApiKeyConfigured;
    void whisperApiKeyConfigured;
    const saved = stubSave({ ...fields, claudeApiKey: "sk-ant-secret", openaiApiKey: "", whisperApiKey: null }, stored);
    expect(JSON.stringify(saved)).not.toContain("sk-ant-secret");
    expect([saved.claudeApiKeyConfigured, saved.openaiApiKeyConfigured, saved.whisperApiKeyConfigured]).toEqual([true, false, false]);
  });
});
