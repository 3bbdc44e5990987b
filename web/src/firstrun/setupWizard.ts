import type { Locale, MessageKey } from "../i18n/catalog";
import { asRecord, field } from "../ipc/read";
import { normalizeLlmMode, type LlmMode, type ShellPreferences } from "../ipc/storage";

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

const NOT_SENT = new Set(["dupeFilter", "dupe_filter", "autoMerge", "auto_merge"]);

// The settings to save: every loaded field as it was, but the chosen locale
// and provider, the loaded data root (setup never moves the workspace) and
// the three API keys sent as null, which keeps the stored ones. The
// duplicate-filter and merge sections are left out.
export function settingsToSave(loaded: unknown, choice: SetupChoice): Record<string, unknown> {
  const record = asRecord(loaded);
  if (record === undefined) throw new Error("load_settings returned an invalid payload");
  const saved: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(record)) if (!NOT_SENT.has(key)) saved[key] = value;
  delete saved.locale;
  delete saved.llm_mode;
  delete saved.data_root;
  saved.locale = choice.locale ?? field(record, "locale");
  saved.llmMode = choice.llmMode ?? field(record, "llmMode");
  saved.dataRoot = field(record, "dataRoot") ?? null;
  saved.claudeApiKey = null;
  saved.openaiApiKey = null;
  saved.whisperApiKey = null;
  delete saved.claude_api_key;
  delete saved.openai_api_key;
  delete saved.whisper_api_key;
  return saved;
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
  fallbackDataDirectory: string,
  load: () => Promise<unknown>,
  save: (settings: Record<string, unknown>) => Promise<unknown>,
): Promise<SetupCompletion> {
  const settings = settingsToSave(await load(), choice);
  await save(settings);
  const dataRoot = typeof settings.dataRoot === "string" && settings.dataRoot.trim() !== "" ? settings.dataRoot : fallbackDataDirectory;
  const llmMode = normalizeLlmMode(settings.llmMode) ?? choice.llmMode ?? "claude-cli";
  return { dataDirectory: dataRoot, llmMode, locale: choice.locale };
}
