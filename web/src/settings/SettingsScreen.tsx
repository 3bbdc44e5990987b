import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { Button, Dialog, DialogTrigger, Popover } from "react-aria-components";
import { Info } from "lucide-react";
import { useI18n } from "../i18n/I18nProvider";
import { LOCALE_NAMES, LOCALES, type Locale, type MessageKey } from "../i18n/catalog";
import { errorText } from "../ipc/errors";
import type { ShellPanelProps } from "../shell/services";
import { loadSecretStatus, loadSettingsFast, saveSettings, triggerGitSyncAfterSave } from "./client";
import { buildPayload, formFromRecord, isDirty, recordAfterSave, resolvedDreamSchedule, validateForm, type FormErrors, type SettingsForm } from "./form";
import { gitSyncView } from "./gitSyncView";
import { Badge, Field, FieldError } from "./parts";
import type { ModelOptions } from "./providerForm";
import { ProviderSettings } from "./ProviderSettings";
import type { KeyFlags, SettingsRecord } from "./record";
import { TranscriptionSettings } from "./TranscriptionSettings";
import { WorkspacePanel } from "./WorkspacePanel";
import "./settings.css";
import { UpdaterCard } from "../firstrun/UpdaterCard";

type Load = { kind: "loading" } | { kind: "ready"; stored: SettingsRecord; form: SettingsForm } | { kind: "error"; message: string };
type Feedback = { message: string; tone: "success" | "error" } | null;

function InfoTip({ label, body }: { label: string; body: string }) {
  return (
    <DialogTrigger>
      <Button className="link-button settings-link" aria-label={label}>
        <Info size={14} aria-hidden="true" />
      </Button>
      <Popover placement="bottom start">
        <Dialog className="settings-info__body" aria-label={label}>
          <strong>{label}</strong>
          <p className="settings-hint">{body}</p>
        </Dialog>
      </Popover>
    </DialogTrigger>
  );
}

function Card({ title, name, children }: { title: string; name: string; children: ReactNode }) {
  return (
    <section className="card settings-card" data-settings-card={name} aria-label={title}>
      <h2 className="settings-card__title">{title}</h2>
      {children}
    </section>
  );
}

function NumberField({
  id,
  label,
  value,
  step,
  error,
  onChange,
}: {
  id: keyof SettingsForm;
  label: string;
  value: string;
  step?: number;
  error?: MessageKey;
  onChange(value: string): void;
}) {
  return (
    <Field label={label} htmlFor={`settings-${id}`}>
      <input
        id={`settings-${id}`}
        className="field"
        type="text"
        inputMode={step === undefined ? "numeric" : "decimal"}
        value={value}
        aria-invalid={error !== undefined}
        onChange={(event) => onChange(event.target.value)}
      />
      <FieldError error={error} />
    </Field>
  );
}

export function SettingsScreen({ shell, view }: ShellPanelProps) {
  const { t } = useI18n();
  const [load, setLoad] = useState<Load>({ kind: "loading" });
  const [reload, setReload] = useState(0);
  const [revision, setRevision] = useState(0);
  const [resetRevision, setResetRevision] = useState(0);
  const [saving, setSaving] = useState(false);
  const [feedback, setFeedback] = useState<Feedback>(null);
  const [pushState, setPushState] = useState<"idle" | "requesting">("idle");
  const [pushFeedback, setPushFeedback] = useState<string | null>(null);
  const [scoringOpen, setScoringOpen] = useState(false);
  const [options, setOptions] = useState<ModelOptions | null>(null);
  const { dataDirectory, llmMode, locale } = view.preferences;

  // The screen reloads when the shell's preferences change, unless they only
  // caught up with the record shown (the shell learning the data directory at
  // start): that would throw away the user's edits for nothing. A save and
  // "Reload screen" always load again.
  const shownRef = useRef<SettingsRecord | null>(null);
  const forceLoad = useRef(true);
  useEffect(() => {
    const shown = shownRef.current;
    if (!forceLoad.current && shown !== null && shown.dataRoot === dataDirectory && shown.llmMode === llmMode && shown.locale === locale) {
      return undefined;
    }
    forceLoad.current = false;
    let current = true;
    setLoad({ kind: "loading" });
    loadSettingsFast().then(
      (stored) => {
        if (!current) return;
        setLoad({ kind: "ready", stored, form: formFromRecord(stored) });
        setRevision((n) => n + 1);
        setFeedback(null);
        setPushFeedback(null);
        loadSecretStatus().then(
          (flags) => {
            if (!current) return;
            setLoad((state) => (state.kind === "ready" ? { kind: "ready", stored: { ...state.stored, ...flags }, form: state.form } : state));
          },
          () => undefined,
        );
      },
      (error: unknown) => current && setLoad({ kind: "error", message: errorText(error, "") }),
    );
    return () => {
      current = false;
    };
  }, [reload, dataDirectory, llmMode, locale]);

  const patch = useCallback((changes: Partial<SettingsForm>) => {
    setLoad((state) => (state.kind === "ready" ? { ...state, form: { ...state.form, ...changes } } : state));
  }, []);

  const ready = load.kind === "ready" ? load : null;
  shownRef.current = ready?.stored ?? null;
  const flags: KeyFlags = ready?.stored ?? { claudeApiKeyConfigured: false, openaiApiKeyConfigured: false, whisperApiKeyConfigured: false };
  const errors: FormErrors = useMemo(() => (ready === null ? {} : validateForm(ready.form, ready.stored, ready.stored)), [ready]);
  const valid = Object.keys(errors).length === 0;
  const dirty = ready !== null && isDirty(ready.form, ready.stored, options);
  const git = gitSyncView(view.gitSync, dirty);

  const save = async () => {
    if (ready === null) return;
    const payload = buildPayload(ready.form, ready.stored, options);
    if (!valid || payload === null) {
      setFeedback({ message: t("screen.settings.feedback.validation"), tone: "error" });
      return;
    }
    setSaving(true);
    try {
      await saveSettings(payload);
      triggerGitSyncAfterSave();
      forceLoad.current = true;
      shell.onApplySettings({ dataDirectory: ready.stored.dataRoot, llmMode: payload.llmMode, locale: payload.locale });
      const stored = recordAfterSave(payload, ready.stored);
      setLoad({ kind: "ready", stored, form: formFromRecord(stored) });
      setRevision((n) => n + 1);
      setFeedback({ message: t("screen.settings.feedback.saved"), tone: "success" });
    } catch (error) {
      setFeedback({ message: `${t("screen.settings.feedback.saveError")}\n\n${errorText(error, "")}`.trim(), tone: "error" });
    } finally {
      setSaving(false);
    }
  };

  const pushNow = async () => {
    setPushState("requesting");
    try {
      await shell.onRequestGitSyncManualPush();
      setPushFeedback(t("screen.settings.gitSync.feedback.requested"));
    } catch (error) {
      setPushFeedback(`${t("screen.settings.gitSync.feedback.error")}\n\n${errorText(error, "")}`.trim());
    } finally {
      setPushState("idle");
    }
  };

  const onModelRecorded = useCallback((path: string) => {
    setLoad((state) =>
      state.kind === "ready"
        ? {
            kind: "ready",
            stored: { ...state.stored, localWhisperModelPath: path, transcriptionProvider: "local-whisper" },
            form: { ...state.form, localWhisperModelPath: path, transcriptionProvider: "local-whisper" },
          }
        : state,
    );
  }, []);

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
              {load.message}
            </p>
            <div>
              <button
                type="button"
                className="button"
                onClick={() => {
                  forceLoad.current = true;
                  setReload((n) => n + 1);
                }}
              >
                {t("screen.settings.load.error.reload")}
              </button>
            </div>
          </div>
        </div>
      </div>
    );
  }

  const { form, stored } = load;
  const pushEnabled = stored.gitSync.enabled && !dirty && valid && pushState === "idle" && view.gitSync.snapshot?.running !== true && !saving;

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

          <section className="card settings-card" data-settings-card="scoring" aria-label={t("screen.settings.scoring.kicker")}>
            <button type="button" className="settings-card__toggle" aria-expanded={scoringOpen} onClick={() => setScoringOpen((open) => !open)}>
              <span aria-hidden="true">{scoringOpen ? "▾" : "▸"}</span>
              {t("screen.settings.scoring.kicker")}
            </button>
            {scoringOpen && (
              <>
                <NumberField
                  id="actrDecay"
                  label={t("screen.settings.actrDecay.label")}
                  value={form.actrDecay}
                  step={0.01}
                  error={errors.actrDecay}
                  onChange={(actrDecay) => patch({ actrDecay })}
                />
                <NumberField
                  id="retrievalWeight"
                  label={t("screen.settings.retrievalWeight.label")}
                  value={form.retrievalWeight}
                  step={0.01}
                  error={errors.retrievalWeight}
                  onChange={(retrievalWeight) => patch({ retrievalWeight })}
                />
                <NumberField
                  id="storageWeight"
                  label={t("screen.settings.storageWeight.label")}
                  value={form.storageWeight}
                  step={0.01}
                  error={errors.storageWeight}
                  onChange={(storageWeight) => patch({ storageWeight })}
                />
              </>
            )}
          </section>

          <Card title={t("screen.settings.dream.kicker")} name="dream">
            <Field label={t("screen.settings.dreamSchedule.label")} htmlFor="settings-dream-preset">
              <div className="settings-inline">
                <select
                  id="settings-dream-preset"
                  className="field"
                  value={form.dreamSchedulePreset}
                  onChange={(event) => patch({ dreamSchedulePreset: event.target.value as SettingsForm["dreamSchedulePreset"] })}
                >
                  <option value="daily-0300">{t("screen.settings.dreamSchedule.option.daily0300")}</option>
                  <option value="daily-0600">{t("screen.settings.dreamSchedule.option.daily0600")}</option>
                  <option value="custom">{t("screen.settings.dreamSchedule.option.custom")}</option>
                </select>
                <Badge tone="muted">{resolvedDreamSchedule(form) || "—"}</Badge>
                <InfoTip label={t("screen.settings.dreamSchedule.infoLabel")} body={t("screen.settings.dreamSchedule.infoBody")} />
              </div>
            </Field>
            {form.dreamSchedulePreset === "custom" && (
              <Field label={t("screen.settings.dreamSchedule.customLabel")} htmlFor="settings-dream-custom">
                <input
                  id="settings-dream-custom"
                  className="field"
                  value={form.dreamScheduleCustom}
                  placeholder={t("screen.settings.dreamSchedule.placeholder")}
                  spellCheck={false}
                  onChange={(event) => patch({ dreamScheduleCustom: event.target.value })}
                />
                <FieldError error={errors.dreamScheduleCustom} />
              </Field>
            )}
            <details className="settings-group">
              <summary className="settings-group__title">{t("screen.settings.advancedDetails.summary")}</summary>
              <NumberField
                id="autoMergeThreshold"
                label={t("screen.settings.autoMergeThreshold.label")}
                value={form.autoMergeThreshold}
                step={0.01}
                error={errors.autoMergeThreshold}
                onChange={(autoMergeThreshold) => patch({ autoMergeThreshold })}
              />
              <NumberField
                id="dupeFilterTopK"
                label={t("screen.settings.dupeFilterTopK.label")}
                value={form.dupeFilterTopK}
                error={errors.dupeFilterTopK}
                onChange={(dupeFilterTopK) => patch({ dupeFilterTopK })}
              />
              <span className="settings-field__label">{t("screen.settings.dupeFilterWeights.label")}</span>
              <div className="settings-inline">
                <NumberField
                  id="dupeFilterNameWeight"
                  label={t("screen.settings.dupeFilterWeights.name")}
                  value={form.dupeFilterNameWeight}
                  step={0.01}
                  error={errors.dupeFilterNameWeight}
                  onChange={(dupeFilterNameWeight) => patch({ dupeFilterNameWeight })}
                />
                <NumberField
                  id="dupeFilterTagsWeight"
                  label={t("screen.settings.dupeFilterWeights.tags")}
                  value={form.dupeFilterTagsWeight}
                  step={0.01}
                  error={errors.dupeFilterTagsWeight}
                  onChange={(dupeFilterTagsWeight) => patch({ dupeFilterTagsWeight })}
                />
              </div>
            </details>
          </Card>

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
            <div className="settings-group" data-settings-git>
              <div className="settings-row">
                <span className="settings-row__label">{t("screen.settings.gitSync.enabled.label")}</span>
                <Badge tone={git.badge.tone} dot data-git-badge>
                  {t(git.badge.label)}
                </Badge>
              </div>
              <p className="settings-hint">{t("screen.settings.gitSync.enabled.hint")}</p>
              <label className="settings-check">
                <input type="checkbox" checked={form.gitSyncEnabled} onChange={(event) => patch({ gitSyncEnabled: event.target.checked })} />
                {t("screen.settings.gitSync.enabled.short")}
              </label>
              <Field label={t("screen.settings.gitSync.remoteUrl.label")} htmlFor="settings-git-remote">
                <div className="settings-inline">
                  <input
                    id="settings-git-remote"
                    className="field"
                    value={form.gitSyncRemoteUrl}
                    placeholder={t("screen.settings.gitSync.remoteUrl.placeholder")}
                    spellCheck={false}
                    autoComplete="off"
                    onChange={(event) => patch({ gitSyncRemoteUrl: event.target.value })}
                  />
                  <InfoTip label={t("screen.settings.gitSync.remoteUrl.infoLabel")} body={t("screen.settings.gitSync.remoteUrl.infoBody")} />
                </div>
                <p className="settings-hint">{t("screen.settings.gitSync.remoteUrl.hint")}</p>
                <FieldError error={errors.gitSyncRemoteUrl} />
              </Field>
              <Field label={t("screen.settings.gitSync.branch.label")} htmlFor="settings-git-branch">
                <input
                  id="settings-git-branch"
                  className="field"
                  value={form.gitSyncBranch}
                  spellCheck={false}
                  onChange={(event) => patch({ gitSyncBranch: event.target.value })}
                />
                <FieldError error={errors.gitSyncBranch} />
              </Field>
              <span className="settings-field__label">{t("screen.settings.gitSync.triggers.label")}</span>
              <div className="settings-inline">
                <label className="settings-check" title={t("screen.settings.gitSync.autoPushOnDream.label")}>
                  <input
                    type="checkbox"
                    checked={form.gitSyncAutoPushOnDream}
                    aria-label={t("screen.settings.gitSync.autoPushOnDream.label")}
                    onChange={(event) => patch({ gitSyncAutoPushOnDream: event.target.checked })}
                  />
                  {t("screen.settings.gitSync.autoPushOnDream.short")}
                </label>
                <label className="settings-check" title={t("screen.settings.gitSync.autoPushOnSaveIdle.label")}>
                  <input
                    type="checkbox"
                    checked={form.gitSyncAutoPushOnSaveIdle}
                    aria-label={t("screen.settings.gitSync.autoPushOnSaveIdle.label")}
                    onChange={(event) => patch({ gitSyncAutoPushOnSaveIdle: event.target.checked })}
                  />
                  {t("screen.settings.gitSync.autoPushOnSaveIdle.short")}
                </label>
              </div>
              <div className="settings-row" data-git-status>
                <span className="settings-row__label">{t("screen.settings.gitSync.status.label")}</span>
                <span>{t(git.status)}</span>
                <button type="button" className="button" data-git-push disabled={!pushEnabled} onClick={() => void pushNow()}>
                  {t(pushState === "requesting" ? "screen.settings.gitSync.action.pushing" : "screen.settings.gitSync.action.pushNow")}
                </button>
                <p className="settings-row__message settings-row__message--full">{pushFeedback ?? t(git.hint)}</p>
              </div>
              {git.failure !== null && (
                <div className="settings-group" role="alert" data-git-failure>
                  <strong>{t("screen.settings.gitSync.failure.title")}</strong>
                  <p className="settings-hint">{t("screen.settings.gitSync.failure.copy")}</p>
                  <pre className="settings-pre">{git.failure.error}</pre>
                  <span className="settings-hint">{t("screen.settings.gitSync.failure.commandLabel")}</span>
                  <pre className="settings-pre">{git.failure.command}</pre>
                </div>
              )}
              <NumberField
                id="gitSyncIdleDelayMinutes"
                label={t("screen.settings.gitSync.idleDelayMinutes.label")}
                value={form.gitSyncIdleDelayMinutes}
                error={errors.gitSyncIdleDelayMinutes}
                onChange={(gitSyncIdleDelayMinutes) => patch({ gitSyncIdleDelayMinutes })}
              />
            </div>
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
            setPushFeedback(null);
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
