import { useEffect, useRef, useState } from "react";
import { Dialog, Heading, Modal, ModalOverlay } from "react-aria-components";
import type { Locale } from "../i18n/catalog";
import type { LlmMode } from "../ipc/storage";
import { useI18n } from "../i18n/I18nProvider";
import type { ShellPreferences } from "../ipc/storage";
import { ProviderSettings } from "../settings/ProviderSettings";
import { loadSettings } from "../settings/gateway";
import {
  changeProvider,
  providerErrors,
  providerPayload,
  providerValuesFromRecord,
  type ModelOptions,
  type ProviderFormValues,
} from "../settings/providerForm";
import type { SettingsRecord } from "../settings/record";
import {
  canContinue,
  formFromPreferences,
  initialWizard,
  LLM_CHOICES,
  LOCALE_CHOICES,
  nextStep,
  previousStep,
  resetForm,
  SETUP_STEPS,
  setupChoice,
  type ProviderPart,
  type SetupLlmChoice,
  type SetupChoice,
  type WizardState,
} from "./setupWizard";
import "./firstrun.css";

interface SetupWizardProps {
  preferences: ShellPreferences;
  // Writes the locale preference at once, so the whole page switches language.
  onPreviewLocale: (locale: Locale) => void;
  // Resolves with the error to show, or null when setup is done.
  onFinish: (choice: SetupChoice, provider: ProviderPart | null) => Promise<string | null>;
}

// The three-step first-launch setup over the whole window: language, the
// workspace folder, the first provider.
export function SetupWizard({ preferences, onPreviewLocale, onFinish }: SetupWizardProps) {
  const { t, locale } = useI18n();
  const [state, setState] = useState<WizardState>(() => initialWizard(formFromPreferences(preferences, locale)));
  const [error, setError] = useState<string | null>(null);
  const [finishing, setFinishing] = useState(false);
  const panel = useRef<HTMLElement>(null);
  // The settings screens' provider form, for the chosen provider's details
  // (its program's path, a key, the models); it probes as it changes.
  const [stored, setStored] = useState<SettingsRecord | null>(null);
  const [provider, setProvider] = useState<ProviderFormValues | null>(null);
  const [options, setOptions] = useState<ModelOptions | null>(null);
  useEffect(() => {
    let alive = true;
    loadSettings().then(
      (record) => {
        if (!alive) return;
        setStored(record);
        setProvider(providerValuesFromRecord(record));
      },
      // Without the settings the step offers the choice alone; finishing
      // loads them again and says what failed.
      () => {},
    );
    return () => {
      alive = false;
    };
  }, []);

  // The form follows the preferences while the wizard is open.
  useEffect(() => {
    // eslint-disable-next-line react-hooks/set-state-in-effect -- the form follows the stored preferences when they arrive
    setState((current) => resetForm(current, formFromPreferences({ dataDirectory: preferences.dataDirectory, llmMode: preferences.llmMode }, locale)));
    setError(null);
  }, [preferences.dataDirectory, preferences.llmMode, locale]);

  useEffect(() => {
    panel.current?.focus();
  }, [state.step]);

  const shownError = error ?? (state.error === null ? null : t(state.error));
  const { form, step } = state;
  const chosenLanguage = LOCALE_CHOICES.find((choice) => choice.locale === form.locale)?.name ?? form.locale;
  const chosenProvider = LLM_CHOICES.find((choice) => choice.mode === form.llmMode) ?? LLM_CHOICES[0];
  const continuable = canContinue(state);

  const chooseProvider = (mode: SetupLlmChoice) => {
    setState((current) => ({ ...current, form: { ...current.form, llmMode: mode } }));
    if (mode !== "none") setProvider((values) => (values === null || values.llmMode === mode ? values : changeProvider(values, mode, options)));
  };
  const formShown = step === 2 && form.llmMode !== "none" && provider !== null && stored !== null;
  const formErrors = provider !== null && stored !== null && form.llmMode !== "none" ? providerErrors({ ...provider, llmMode: form.llmMode }, stored) : {};
  const formValid = Object.keys(formErrors).length === 0;

  const finish = async () => {
    setFinishing(true);
    setError(null);
    setState((current) => ({ ...current, error: null }));
    const details = provider !== null && form.llmMode !== "none" ? providerPayload({ ...provider, llmMode: form.llmMode }, options) : null;
    const failed = await onFinish(setupChoice(form), details);
    setFinishing(false);
    setError(failed);
  };

  return (
    <ModalOverlay className="dialog-backdrop firstrun-overlay" isOpen isDismissable={false} isKeyboardDismissDisabled>
      <Modal className="dialog firstrun-modal">
        <Dialog ref={panel} className="firstrun-panel setup-flow" data-testid="setup-flow" data-step={step} aria-describedby="setup-description">
          <Heading slot="title" className="firstrun-panel__title">
            {t("setup.title")}
          </Heading>
          <p id="setup-description" className="firstrun-panel__description">
            {t("setup.description")}
          </p>
          <p className="setup-flow__progress">
            {t("setup.progress")} {step + 1}/3
          </p>
          <ol className="setup-flow__steps">
            {SETUP_STEPS.map((item) => (
              <li key={item.step} aria-current={item.step === step ? "step" : undefined} data-current={item.step === step}>
                <span className="setup-flow__step-number" aria-hidden>
                  {item.step + 1}
                </span>
                {t(item.label)}
              </li>
            ))}
          </ol>
          <p className="setup-flow__summary" data-summary-step={step}>
            {step === 0 && `${t("setup.summary.language")}: ${chosenLanguage}`}
            {step === 1 && `${t("setup.summary.storage")}: ${form.dataDirectory}`}
            {step === 2 && `${t("setup.summary.llm")}: ${t(chosenProvider.label)}`}
          </p>

          {step === 0 && (
            <section className="setup-flow__section" aria-labelledby="setup-language-title">
              <h3 id="setup-language-title">{t("setup.language.title")}</h3>
              <p>{t("setup.language.description")}</p>
              <div className="setup-flow__choices setup-flow__choices--row">
                {LOCALE_CHOICES.map((choice) => (
                  <button
                    key={choice.locale}
                    type="button"
                    lang={choice.locale}
                    className="setup-flow__choice"
                    data-locale={choice.locale}
                    aria-pressed={form.locale === choice.locale}
                    onClick={() => {
                      setState((current) => ({ ...current, form: { ...current.form, locale: choice.locale } }));
                      onPreviewLocale(choice.locale);
                    }}
                  >
                    {choice.name}
                  </button>
                ))}
              </div>
            </section>
          )}

          {step === 1 && (
            <section className="setup-flow__section" aria-labelledby="setup-storage-title">
              <h3 id="setup-storage-title">{t("setup.storage.title")}</h3>
              <p>{t("setup.storage.description")}</p>
              <label className="setup-flow__field">
                <span>{t("setup.storage.label")}</span>
                <input type="text" readOnly value={form.dataDirectory} data-testid="setup-data-directory" />
              </label>
              <p className="setup-flow__hint">{t("setup.storage.hint")}</p>
            </section>
          )}

          {step === 2 && (
            <section className="setup-flow__section" aria-labelledby="setup-llm-title">
              <h3 id="setup-llm-title">{t("setup.llm.title")}</h3>
              <p>{t("setup.llm.description")}</p>
              <div className="setup-flow__choices">
                {LLM_CHOICES.map((choice) => (
                  <button
                    key={choice.mode}
                    type="button"
                    className="setup-flow__choice setup-flow__choice--provider"
                    data-llm-mode={choice.mode}
                    aria-pressed={form.llmMode === choice.mode}
                    onClick={() => chooseProvider(choice.mode)}
                  >
                    <span className="setup-flow__choice-label">{t(choice.label)}</span>
                    <span className="setup-flow__choice-note">{t(choice.note)}</span>
                  </button>
                ))}
              </div>
              {formShown && (
                <div className="setup-flow__provider-form">
                  <ProviderSettings
                    values={{ ...provider, llmMode: form.llmMode as LlmMode }}
                    onChange={(next) => {
                      setProvider(next);
                      if (next.llmMode !== form.llmMode) setState((current) => ({ ...current, form: { ...current.form, llmMode: next.llmMode } }));
                    }}
                    flags={stored}
                    storedRevision={0}
                    errors={formErrors}
                    onOptionsChange={setOptions}
                    disabled={finishing}
                  />
                </div>
              )}
            </section>
          )}

          {shownError !== null && (
            <p className="firstrun-panel__error" role="alert">
              {shownError}
            </p>
          )}

          <div className="firstrun-panel__actions">
            <button type="button" className="button" disabled={step === 0} onClick={() => setState(previousStep)}>
              {t("setup.back")}
            </button>
            {step < 2 ? (
              <button type="button" className="button button--primary" disabled={!continuable} onClick={() => setState(nextStep)}>
                {t("setup.next")}
              </button>
            ) : (
              <button
                type="button"
                className="button button--primary"
                data-testid="setup-finish"
                disabled={!continuable || finishing || !formValid}
                onClick={() => void finish()}
              >
                {finishing ? t("setup.saving") : t("setup.finish")}
              </button>
            )}
          </div>
        </Dialog>
      </Modal>
    </ModalOverlay>
  );
}
