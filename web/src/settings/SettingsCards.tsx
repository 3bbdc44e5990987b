import { Button, Dialog, DialogTrigger, Popover } from "react-aria-components";
import { Info } from "lucide-react";
import { useState, type ReactNode } from "react";
import { useI18n } from "../i18n/I18nProvider";
import type { MessageKey } from "../i18n/catalog";
import { resolvedDreamSchedule, type FormErrors, type SettingsForm } from "./form";
import type { gitSyncView } from "./gitSyncView";
import { Badge, Field, FieldError } from "./parts";
import type { useGitPush } from "./useGitPush";

export function InfoTip({ label, body }: { label: string; body: string }) {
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

export function Card({ title, name, children }: { title: string; name: string; children: ReactNode }) {
  return (
    <section className="card settings-card" data-settings-card={name} aria-label={title}>
      <h2 className="settings-card__title">{title}</h2>
      {children}
    </section>
  );
}

export function NumberField({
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

interface CardProps {
  form: SettingsForm;
  errors: FormErrors;
  patch(changes: Partial<SettingsForm>): void;
}

// The scoring weights, folded away until asked for.
export function ScoringCard({ form, errors, patch }: CardProps) {
  const { t } = useI18n();
  const [scoringOpen, setScoringOpen] = useState(false);
  return (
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
  );
}

// When the dream runs, and its merge and duplicate filter settings.
export function DreamCard({ form, errors, patch }: CardProps) {
  const { t } = useI18n();
  return (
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
  );
}

interface GitSyncProps extends CardProps {
  git: ReturnType<typeof gitSyncView>;
  push: ReturnType<typeof useGitPush>;
  pushEnabled: boolean;
}

// Git sync: on or off, the remote, what pushes, the status and "Push now".
export function GitSyncGroup({ form, errors, patch, git, push, pushEnabled }: GitSyncProps) {
  const { t } = useI18n();
  const { pushState, pushFeedback, pushNow } = push;
  return (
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
          {"reason" in git.failure ? (
            <p className="settings-hint" data-git-failure-reason>
              {t(git.failure.reason)}
            </p>
          ) : (
            <>
              <p className="settings-hint">{t("screen.settings.gitSync.failure.copy")}</p>
              <pre className="settings-pre">{git.failure.error}</pre>
              <span className="settings-hint">{t("screen.settings.gitSync.failure.commandLabel")}</span>
              <pre className="settings-pre">{git.failure.command}</pre>
            </>
          )}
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
  );
}
