import { useMemo, useState } from "react";
import { useI18n } from "../i18n/I18nProvider";
import { LOCALE_NAMES, LOCALES, type Locale } from "../i18n/catalog";
import type { ShellPanelProps } from "../shell/services";
import { formFromRecord, isDirty, validateForm, type FormErrors } from "./form";
import { gitSyncView } from "./gitSyncView";
import { ownFileErrorText } from "./ownFileErrors";
import { Badge, Field, FieldError } from "./parts";
import type { ModelOptions } from "./providerForm";
import { ProviderSettings } from "./ProviderSettings";
import type { KeyFlags } from "./record";
import { Card, DreamCard, GitSyncGroup, NumberField, ScoringCard } from "./SettingsCards";
import { TranscriptionSettings } from "./TranscriptionSettings";
import { useGitPush } from "./useGitPush";
import { useSettingsLoad } from "./useSettingsLoad";
import { useSettingsSave } from "./useSettingsSave";
import { WorkspacePanel } from "./WorkspacePanel";
import "./settings.css";
import { UpdaterCard } from "../firstrun/UpdaterCard";

export function SettingsScreen({ shell, view }: ShellPanelProps) {
  const { t } = useI18n();
  const [resetRevision, setResetRevision] = useState(0);
  const [options, setOptions] = useState<ModelOptions | null>(null);
  const push = useGitPush(shell, t);
  const { load, setLoad, revision, patch, saved, reloadNow, onModelRecorded } = useSettingsLoad(view.preferences, () => {
    // eslint-disable-next-line react-hooks/immutability -- the callback runs only after a load, when the save hook below has bound setFeedback
    setFeedback(null);
    push.clearFeedback();
  });

  const ready = load.kind === "ready" ? load : null;
  const flags: KeyFlags = ready?.stored ?? { claudeApiKeyConfigured: false, openaiApiKeyConfigured: false, whisperApiKeyConfigured: false };
  const errors: FormErrors = useMemo(() => (ready === null ? {} : validateForm(ready.form, ready.stored, ready.stored)), [ready]);
  const valid = Object.keys(errors).length === 0;
  const dirty = ready !== null && isDirty(ready.form, ready.stored, options);
  const git = gitSyncView(view.gitSync, dirty);
  const { saving, feedback, setFeedback, save } = useSettingsSave({ ready, valid, options, shell, t, onSaved: saved });

  if (load.kind === "loading") {
    return (
      <div className="settings-screen" data-screen="settings" data-settings-state="loading">
        <div className="settings-screen__body">
          <div className="settings-screen__column">
            <h1 className="settings-screen__title">{t("screen.settings.title")}</h1>
            <p className="settings-hint">{t("screen.settings.load.loading.title")}</p>
          </div>
        </div>
      </div>
    );
  }
  if (load.kind === "error") {
    return (
      <div className="settings-screen" data-screen="settings" data-settings-state="error">
        <div className="settings-screen__body">
          <div className="settings-screen__column">
            <h1 className="settings-screen__title">{t("screen.settings.load.error.title")}</h1>
            <p className="settings-banner settings-banner--error" role="alert">
              {ownFileErrorText(load.message, t)}
            </p>
            <div>
              <button type="button" className="button" onClick={reloadNow}>
                {t("screen.settings.load.error.reload")}
              </button>
            </div>
          </div>
        </div>
      </div>
    );
  }

  const { form, stored } = load;
  const pushEnabled = stored.gitSync.enabled && !dirty && valid && push.pushState === "idle" && view.gitSync.snapshot?.running !== true && !saving;

  return (
    <div className="settings-screen" data-screen="settings" data-settings-state="ready">
      <div className="settings-screen__body">
        <div className="settings-screen__column">
          <h1 className="settings-screen__title">{t("screen.settings.section.title")}</h1>
          {feedback !== null && (
            <p
              className={`settings-banner settings-banner--${feedback.tone}`}
              role={feedback.tone === "error" ? "alert" : "status"}
              data-settings-feedback={feedback.tone}
            >
              {feedback.message}
            </p>
          )}

          <Card title={t("screen.settings.llm.title")} name="llm">
            <ProviderSettings
              values={form}
              onChange={(next) => {
                if (next.llmMode !== form.llmMode) setFeedback(null);
                patch(next);
              }}
              flags={flags}
              storedRevision={revision}
              errors={errors}
              onOptionsChange={setOptions}
            >
              <TranscriptionSettings
                form={form}
                flags={flags}
                onChange={patch}
                onModelRecorded={onModelRecorded}
                onFeedback={setFeedback}
                resetRevision={resetRevision}
              />
            </ProviderSettings>
          </Card>

          <Card title={t("screen.settings.locale.toggle")} name="language">
            <Field label={t("screen.settings.locale.label")} htmlFor="settings-locale">
              <select id="settings-locale" className="field" value={form.locale} onChange={(event) => patch({ locale: event.target.value as Locale })}>
                {LOCALES.map((code) => (
                  <option key={code} value={code}>
                    {LOCALE_NAMES[code]}
                  </option>
                ))}
              </select>
              <p className="settings-hint">{t("screen.settings.locale.description")}</p>
            </Field>
          </Card>

          <Card title={t("screen.settings.core.kicker")} name="core">
            <NumberField
              id="coreBudgetTokens"
              label={t("screen.settings.coreBudgetTokens.label")}
              value={form.coreBudgetTokens}
              error={errors.coreBudgetTokens}
              onChange={(coreBudgetTokens) => patch({ coreBudgetTokens })}
            />
          </Card>

          <ScoringCard form={form} errors={errors} patch={patch} />

          <DreamCard form={form} errors={errors} patch={patch} />

          <Card title={t("screen.settings.dialogue.kicker")} name="dialogue">
            <NumberField
              id="incrementalIngestThreshold"
              label={t("screen.settings.incrementalIngestThreshold.label")}
              value={form.incrementalIngestThreshold}
              error={errors.incrementalIngestThreshold}
              onChange={(incrementalIngestThreshold) => patch({ incrementalIngestThreshold })}
            />
          </Card>

          <Card title={t("screen.settings.data.kicker")} name="data">
            <WorkspacePanel activeRoot={stored.dataRoot} />
            <FieldError error={errors.dataRoot} />
            <div className="settings-group">
              <span className="settings-field__label">{t("screen.settings.schema.label")}</span>
              <p className="settings-hint">{t("screen.settings.schema.hint")}</p>
              <div>
                <button type="button" className="button" data-open-schema onClick={() => shell.onOpenWorkspaceSchema()}>
                  {t("screen.settings.schema.open")}
                </button>
              </div>
            </div>
            <GitSyncGroup form={form} errors={errors} patch={patch} git={git} push={push} pushEnabled={pushEnabled} />
          </Card>

          <Card title={t("screen.settings.help.title")} name="help">
            <span className="settings-field__label">{t("screen.settings.startupGuide.label")}</span>
            <p className="settings-hint">{t("screen.settings.startupGuide.message")}</p>
            <div>
              <button type="button" className="button" onClick={() => shell.onOpenStartupGuide()}>
                {t("screen.settings.startupGuide.open")}
              </button>
            </div>
          </Card>

          <UpdaterCard />
        </div>
      </div>
      <div className="settings-footer">
        {dirty && (
          <Badge tone="warning" data-settings-unsaved>
            {t("screen.settings.actions.unsaved")}
          </Badge>
        )}
        <button
          type="button"
          className="button"
          disabled={saving}
          onClick={() => {
            setLoad({ kind: "ready", stored, form: formFromRecord(stored) });
            setResetRevision((n) => n + 1);
            setFeedback(null);
            push.clearFeedback();
          }}
        >
          {t("screen.settings.actions.reset")}
        </button>
        <button type="button" className="button button--primary" data-settings-save disabled={!dirty || !valid || saving} onClick={() => void save()}>
          {t(saving ? "screen.settings.actions.saving" : "screen.settings.actions.save")}
        </button>
      </div>
    </div>
  );
}

export default SettingsScreen;
