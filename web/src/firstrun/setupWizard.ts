import type { Locale, MessageKey } from "../i18n/catalog";
import type { LlmMode, ShellPreferences } from "../ipc/storage";
import type { providerPayload } from "../settings/providerForm";
import type { SettingsPayload, SettingsRecord } from "../settings/record";

export type SetupLlmChoice = LlmMode | "none";
export type SetupStep = 0 | 1 | 2;

export interface SetupForm {
  dataDirectory: string;
  llmMode: SetupLlmChoice;
  locale: Locale;
}

export interface WizardState {
  step: SetupStep;
  form: SetupForm;
  error: MessageKey | null;
}

export const SETUP_STEPS: readonly { step: SetupStep; label: MessageKey }[] = [
  { step: 0, label: "setup.step.language" },
  { step: 1, label: "setup.step.storage" },
  { step: 2, label: "setup.step.llm" },
];

// Each language by its own name, whatever the page's language.
export const LOCALE_CHOICES: readonly { locale: Locale; name: string }[] = [
  { locale: "en", name: "English" },
  { locale: "ja", name: "日本語" },
  { locale: "es", name: "Español" },
  { locale: "zh", name: "中文" },
];

export const LLM_CHOICES: readonly { mode: SetupLlmChoice; label: MessageKey; note: MessageKey }[] = [
  { mode: "claude-cli", label: "setup.llm.option.claudeCli", note: "setup.llm.note.claudeCli" },
  { mode: "codex-cli", label: "setup.llm.option.codexCli", note: "setup.llm.note.codexCli" },
  { mode: "direct-api", label: "setup.llm.option.claudeApi", note: "setup.llm.note.claudeApi" },
  { mode: "openai-api", label: "setup.llm.option.openAiApi", note: "setup.llm.note.openAiApi" },
  { mode: "none", label: "setup.llm.option.none", note: "setup.llm.note.none" },
];

// The form as the preferences give it; the step stays where it is.
export function formFromPreferences(preferences: Pick<ShellPreferences, "dataDirectory" | "llmMode">, locale: Locale): SetupForm {
  return { dataDirectory: preferences.dataDirectory, llmMode: preferences.llmMode, locale };
}

export function initialWizard(form: SetupForm): WizardState {
  return { step: 0, form, error: null };
}

export function canContinue(state: WizardState): boolean {
  return !(state.step === 1 && state.form.dataDirectory.trim() === "");
}

export function nextStep(state: WizardState): WizardState {
  if (!canContinue(state)) return { ...state, error: "setup.validation.dataDirectory" };
  return { ...state, error: null, step: Math.min(2, state.step + 1) as SetupStep };
}

export function previousStep(state: WizardState): WizardState {
  return { ...state, error: null, step: Math.max(0, state.step - 1) as SetupStep };
}

// The preferences changed under the open wizard: the form follows them and the error goes.
export function resetForm(state: WizardState, form: SetupForm): WizardState {
  return { ...state, form, error: null };
}

export interface SetupChoice {
  dataDirectory: string;
  llmMode?: LlmMode;
  locale: Locale;
}

export function setupChoice(form: SetupForm): SetupChoice {
  return form.llmMode === "none"
    ? { dataDirectory: form.dataDirectory, locale: form.locale }
    : { dataDirectory: form.dataDirectory, llmMode: form.llmMode, locale: form.locale };
}

// The provider fields the wizard's provider form adds to the save.
export type ProviderPart = ReturnType<typeof providerPayload>;

// The settings to save: every loaded field as it was, but the chosen locale
// and provider, the loaded data root (setup never moves the workspace) and the
// API keys sent as null, which keeps the stored ones; the provider form's
// fields (a CLI path, models, a key typed there) when a provider was chosen.
// The duplicate-filter and merge sections are left out.
export function setupPayload(loaded: SettingsRecord, choice: SetupChoice, provider: ProviderPart | null): SettingsPayload {
  const {
    claudeApiKeyConfigured: _claude,
    openaiApiKeyConfigured: _openai,
    whisperApiKeyConfigured: _whisper,
    dupeFilter: _dupeFilter,
    autoMerge: _autoMerge,
    ...fields
  } = loaded;
  const chosen = choice.llmMode === undefined ? null : provider;
  return {
    ...fields,
    ...(chosen ?? {}),
    locale: choice.locale,
    llmMode: choice.llmMode ?? loaded.llmMode,
    dataRoot: loaded.dataRoot,
    claudeApiKey: chosen?.claudeApiKey ?? null,
    openaiApiKey: chosen?.openaiApiKey ?? null,
    whisperApiKey: null,
  };
}

export interface SetupCompletion {
  dataDirectory: string;
  llmMode: LlmMode;
  locale: Locale;
}

// Loads the settings, saves them back with the wizard's choice and answers
// what the shell preferences take from the saved record.
export async function completeSetup(
  choice: SetupChoice,
  provider: ProviderPart | null,
  load: () => Promise<SettingsRecord>,
  save: (payload: SettingsPayload) => Promise<void>,
): Promise<SetupCompletion> {
  const payload = setupPayload(await load(), choice, provider);
  await save(payload);
  return { dataDirectory: payload.dataRoot, llmMode: payload.llmMode, locale: payload.locale };
}
