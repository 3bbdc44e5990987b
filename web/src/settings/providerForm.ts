import type { MessageKey } from "../i18n/catalog";
import { asRecord, bool, field, text } from "../ipc/read";
import type { LlmMode } from "../ipc/storage";
import { MODEL_USES, type KeyFlags, type ModelUse, type SettingsRecord, type StoredEffort, type StoredModel } from "./record";

// The language-model provider part of the settings form: the provider, the
// command-line tool paths, a model and an effort per use, and the provider's
// API key. Pure: the card and the first-launch wizard both build on it.

export type KeyField = "claudeApiKey" | "openaiApiKey";

export interface ProviderSpec {
  mode: LlmMode;
  label: MessageKey;
  keyField: KeyField | null;
}

export const PROVIDERS: readonly ProviderSpec[] = [
  { mode: "claude-cli", label: "screen.settings.provider.option.claudeCli.label", keyField: null },
  { mode: "codex-cli", label: "screen.settings.provider.option.codexCli.label", keyField: null },
  { mode: "direct-api", label: "screen.settings.provider.option.claudeApi.label", keyField: "claudeApiKey" },
  { mode: "openai-api", label: "screen.settings.provider.option.openAiApi.label", keyField: "openaiApiKey" },
];

export function providerSpec(mode: string): ProviderSpec {
  const spec = PROVIDERS.find((entry) => entry.mode === mode);
  if (spec === undefined) throw new Error(`Unsupported LLM provider: ${mode}`);
  return spec;
}

export type ModelSelection = { kind: "providerDefault" } | { kind: "custom"; modelId: string; origin: "loaded" | "catalog" | "custom" };
export type EffortSelection = StoredEffort;
export type CliMode = "auto" | "custom";

export interface ProviderFormValues {
  llmMode: LlmMode;
  claudeCodeCliExecutableMode: CliMode;
  claudeCodeCliExecutablePath: string;
  codexCliExecutableMode: CliMode;
  codexCliExecutablePath: string;
  conversationModel: ModelSelection;
  backgroundModel: ModelSelection;
  webSummaryModel: ModelSelection;
  conversationEffort: EffortSelection;
  backgroundEffort: EffortSelection;
  webSummaryEffort: EffortSelection;
  claudeApiKey: string;
  openaiApiKey: string;
  clearClaudeApiKey: boolean;
  clearOpenaiApiKey: boolean;
}

export const modelKey = (use: ModelUse) => `${use}Model` as const;
export const effortKey = (use: ModelUse) => `${use}Effort` as const;

export interface ModelOptions {
  provider: LlmMode | string;
  supportsCustom: boolean;
  models: { modelId: string; label: string }[];
  effortOptions: { effort: string; label: string }[];
  defaultModel: string | null;
  defaultEffort: string | null;
  officialModelDocsUrl: string | null;
  officialEffortDocsUrl: string | null;
  supportsEffortOverride: boolean;
}

export const FALLBACK_OPTIONS: Readonly<ModelOptions> = Object.freeze({
  provider: "",
  supportsCustom: true,
  models: [],
  effortOptions: [],
  defaultModel: null,
  defaultEffort: null,
  officialModelDocsUrl: null,
  officialEffortDocsUrl: null,
  supportsEffortOverride: false,
});

export const INVALID_MODEL_OPTIONS = "list_llm_model_options returned an invalid model options payload";

export function readModelOptions(reply: unknown): ModelOptions {
  const record = asRecord(reply);
  const invalid = () => new Error(INVALID_MODEL_OPTIONS);
  if (record === undefined) throw invalid();
  const provider = text(field(record, "provider"));
  const supportsCustom = bool(field(record, "supportsCustom"));
  const rawModels = field(record, "models");
  if (provider === undefined || supportsCustom === undefined || !Array.isArray(rawModels)) throw invalid();
  const models = rawModels.map((entry: unknown) => {
    const model = asRecord(entry);
    const modelId = model === undefined ? undefined : text(field(model, "modelId"));
    const label = model === undefined ? undefined : text(field(model, "label"));
    if (modelId === undefined || label === undefined) throw invalid();
    return { modelId, label };
  });
  const rawEfforts = field(record, "effortOptions");
  const effortOptions = (Array.isArray(rawEfforts) ? rawEfforts : []).flatMap((entry: unknown) => {
    const option = asRecord(entry);
    const effort = option === undefined ? undefined : text(field(option, "effort"));
    const label = option === undefined ? undefined : text(field(option, "label"));
    return effort === undefined || label === undefined ? [] : [{ effort, label }];
  });
  const optionalText = (key: string) => text(field(record, key)) ?? null;
  return {
    provider,
    supportsCustom,
    models,
    effortOptions,
    defaultModel: optionalText("defaultModel"),
    defaultEffort: optionalText("defaultEffort"),
    officialModelDocsUrl: optionalText("officialModelDocsUrl"),
    officialEffortDocsUrl: optionalText("officialEffortDocsUrl"),
    supportsEffortOverride: bool(field(record, "supportsEffortOverride")) ?? false,
  };
}

export function providerValuesFromRecord(record: SettingsRecord): ProviderFormValues {
  const model = (stored: StoredModel): ModelSelection =>
    stored.kind === "custom" ? { kind: "custom", modelId: stored.modelId, origin: "loaded" } : { kind: "providerDefault" };
  return {
    llmMode: record.llmMode,
    claudeCodeCliExecutableMode: record.claudeCodeCliExecutablePath === null ? "auto" : "custom",
    claudeCodeCliExecutablePath: record.claudeCodeCliExecutablePath ?? "",
    codexCliExecutableMode: record.codexCliExecutablePath === null ? "auto" : "custom",
    codexCliExecutablePath: record.codexCliExecutablePath ?? "",
    conversationModel: model(record.conversationModel),
    backgroundModel: model(record.backgroundModel),
    webSummaryModel: model(record.webSummaryModel),
    conversationEffort: record.conversationEffort,
    backgroundEffort: record.backgroundEffort,
    webSummaryEffort: record.webSummaryEffort,
    claudeApiKey: "",
    openaiApiKey: "",
    clearClaudeApiKey: false,
    clearOpenaiApiKey: false,
  };
}

// What a CLI path field saves: the trimmed path in custom mode, else none.
export function cliPathToSave(mode: CliMode, path: string): string | null {
  if (mode !== "custom") return null;
  const trimmed = path.trim();
  return trimmed === "" ? null : trimmed;
}

export function probeArgs(values: ProviderFormValues) {
  return {
    llmMode: values.llmMode,
    claudeCodeCliExecutablePath: cliPathToSave(values.claudeCodeCliExecutableMode, values.claudeCodeCliExecutablePath),
    codexCliExecutablePath: cliPathToSave(values.codexCliExecutableMode, values.codexCliExecutablePath),
  };
}

// The value the model choice shows: "default", "custom" or a catalogue id.
export function shownModelValue(selection: ModelSelection, options: ModelOptions): string {
  if (selection.kind === "providerDefault") return "default";
  if (selection.origin === "custom") return "custom";
  return options.models.some((model) => model.modelId === selection.modelId) ? selection.modelId : "custom";
}

export function chooseModel(value: string, current: ModelSelection): ModelSelection {
  if (value === "default") return { kind: "providerDefault" };
  if (value === "custom") return { kind: "custom", modelId: current.kind === "custom" ? current.modelId : "", origin: "custom" };
  return { kind: "custom", modelId: value, origin: "catalog" };
}

export function effortOffered(effort: EffortSelection, options: ModelOptions | null): boolean {
  return (
    effort.kind === "custom" && options !== null && options.supportsEffortOverride && options.effortOptions.some((option) => option.effort === effort.effort)
  );
}

// A custom effort is kept only when the loaded options offer it.
export function effortToSave(effort: EffortSelection, options: ModelOptions | null): StoredEffort {
  return effortOffered(effort, options) ? effort : { kind: "providerDefault" };
}

export function modelToSave(selection: ModelSelection): StoredModel {
  return selection.kind === "custom" ? { kind: "custom", modelId: selection.modelId } : { kind: "providerDefault" };
}

// A new provider: catalogue picks (and loaded ids the catalogue so far holds,
// or any loaded id while no catalogue is loaded) fall back to provider
// default; typed ids stay; every effort returns to provider default.
export function changeProvider(values: ProviderFormValues, mode: LlmMode, loaded: ModelOptions | null): ProviderFormValues {
  const next: ProviderFormValues = { ...values, llmMode: mode };
  for (const use of MODEL_USES) {
    const selection = values[modelKey(use)];
    if (selection.kind === "custom") {
      const resets =
        selection.origin === "catalog" ||
        (selection.origin === "loaded" && (loaded === null || loaded.models.some((model) => model.modelId === selection.modelId)));
      if (resets) next[modelKey(use)] = { kind: "providerDefault" };
    }
    next[effortKey(use)] = { kind: "providerDefault" };
  }
  return next;
}

export function modelIdError(id: string): MessageKey | null {
  if (id === "") return "screen.settings.validation.modelId.required";
  if (id.trim() !== id) return "screen.settings.validation.modelId.whitespace";
  // eslint-disable-next-line no-control-regex -- control characters are exactly what this refuses
  if (/[\u0000-\u001f\u007f]/.test(id)) return "screen.settings.validation.modelId.control";
  if ([...id].length > 128) return "screen.settings.validation.modelId.length";
  return null;
}

export function cliPathError(path: string): MessageKey | null {
  if (path.trim() === "") return "screen.settings.validation.cliExecutablePath.required";
  if (path.trim() !== path) return "screen.settings.validation.cliExecutablePath.whitespace";
  // eslint-disable-next-line no-control-regex -- control characters are exactly what this refuses
  if (/[\u0000-\u001f\u007f]/.test(path)) return "screen.settings.validation.cliExecutablePath.control";
  return null;
}

export type ProviderErrors = Partial<Record<keyof ProviderFormValues, MessageKey>>;

export function providerErrors(values: ProviderFormValues, flags: KeyFlags): ProviderErrors {
  const errors: ProviderErrors = {};
  for (const use of MODEL_USES) {
    const selection = values[modelKey(use)];
    if (selection.kind === "custom") {
      const error = modelIdError(selection.modelId);
      if (error !== null) errors[modelKey(use)] = error;
    }
  }
  if (values.llmMode === "claude-cli" && values.claudeCodeCliExecutableMode === "custom") {
    const error = cliPathError(values.claudeCodeCliExecutablePath);
    if (error !== null) errors.claudeCodeCliExecutablePath = error;
  }
  if (values.llmMode === "codex-cli" && values.codexCliExecutableMode === "custom") {
    const error = cliPathError(values.codexCliExecutablePath);
    if (error !== null) errors.codexCliExecutablePath = error;
  }
  if (values.llmMode === "direct-api" && !flags.claudeApiKeyConfigured && values.claudeApiKey.trim() === "") {
    errors.claudeApiKey = "screen.settings.validation.claudeApiKey.required";
  }
  if (values.llmMode === "openai-api" && !flags.openaiApiKeyConfigured && values.openaiApiKey.trim() === "") {
    errors.openaiApiKey = "screen.settings.validation.openaiApiKey.required";
  }
  return errors;
}

// null keeps the stored key, "" deletes it, a text replaces it.
export function keyToSave(input: string, clear: boolean): string | null {
  const trimmed = input.trim();
  if (trimmed !== "") return trimmed;
  return clear ? "" : null;
}

export type KeyBadge = "pending" | "clearing" | "configured" | "missing";

export function keyBadge(input: string, clear: boolean, configured: boolean): KeyBadge {
  if (input.trim() !== "") return "pending";
  if (clear) return "clearing";
  return configured ? "configured" : "missing";
}

// The provider fields of the save payload.
export function providerPayload(values: ProviderFormValues, options: ModelOptions | null) {
  const keyField = providerSpec(values.llmMode).keyField;
  return {
    llmMode: values.llmMode,
    claudeCodeCliExecutablePath: cliPathToSave(values.claudeCodeCliExecutableMode, values.claudeCodeCliExecutablePath),
    codexCliExecutablePath: cliPathToSave(values.codexCliExecutableMode, values.codexCliExecutablePath),
    conversationModel: modelToSave(values.conversationModel),
    backgroundModel: modelToSave(values.backgroundModel),
    webSummaryModel: modelToSave(values.webSummaryModel),
    conversationEffort: effortToSave(values.conversationEffort, options),
    backgroundEffort: effortToSave(values.backgroundEffort, options),
    webSummaryEffort: effortToSave(values.webSummaryEffort, options),
    claudeApiKey: keyField === "claudeApiKey" ? keyToSave(values.claudeApiKey, values.clearClaudeApiKey) : null,
    openaiApiKey: keyField === "openaiApiKey" ? keyToSave(values.openaiApiKey, values.clearOpenaiApiKey) : null,
  };
}

const sameModel = (a: StoredModel, b: StoredModel) => a.kind === b.kind && (a.kind === "providerDefault" || a.modelId === (b as { modelId: string }).modelId);
const sameEffort = (a: StoredEffort, b: StoredEffort) => a.kind === b.kind && (a.kind === "providerDefault" || a.effort === (b as { effort: string }).effort);

// Whether the provider fields differ from what is stored. A stored custom
// effort the loaded options do not offer counts as a change, so that saving
// writes it back to provider default.
export function providerDirty(values: ProviderFormValues, stored: SettingsRecord, options: ModelOptions | null): boolean {
  const payload = providerPayload(values, options);
  if (payload.llmMode !== stored.llmMode) return true;
  if (payload.claudeCodeCliExecutablePath !== stored.claudeCodeCliExecutablePath) return true;
  if (payload.codexCliExecutablePath !== stored.codexCliExecutablePath) return true;
  for (const use of MODEL_USES) {
    if (!sameModel(payload[modelKey(use)], stored[modelKey(use)])) return true;
    const effort = values[effortKey(use)];
    if (!sameEffort(effort, stored[effortKey(use)])) return true;
    if (options !== null && stored[effortKey(use)].kind === "custom" && !effortOffered(stored[effortKey(use)], options)) return true;
  }
  const keyField = providerSpec(values.llmMode).keyField;
  if (keyField === "claudeApiKey" && (values.claudeApiKey.trim() !== "" || values.clearClaudeApiKey)) return true;
  if (keyField === "openaiApiKey" && (values.openaiApiKey.trim() !== "" || values.clearOpenaiApiKey)) return true;
  return false;
}
