import { Info, Mic, Square, Trash2 } from "lucide-react";
import { Button, OverlayArrow, Radio, RadioGroup, Tooltip, TooltipTrigger } from "react-aria-components";
import { useI18n } from "../i18n/I18nProvider";
import type { ShellServices } from "../shell/services";
import { audioErrorDetailLine, audioErrorMessageKey, audioErrorTitleKey } from "./audioErrors";
import { formatElapsed, type AudioState } from "./captureModel";
import type { Policy, useAudioRecording } from "./useAudioRecording";

export type AudioRecording = ReturnType<typeof useAudioRecording>;

export const STATE_TEXT: Record<AudioState, `screen.audioRecording.state.${AudioState}`> = {
  idle: "screen.audioRecording.state.idle",
  recording: "screen.audioRecording.state.recording",
  transcribing: "screen.audioRecording.state.transcribing",
  ready: "screen.audioRecording.state.ready",
  saving: "screen.audioRecording.state.saving",
  saved: "screen.audioRecording.state.saved",
  error: "screen.audioRecording.state.error",
};

// Discard, the level meter, the time, start and stop.
export function AudioConsole({ recording }: { recording: AudioRecording }) {
  const { t } = useI18n();
  const { state, bars, elapsed, busy, discardEnabled, discard, startEnabled, start, stop } = recording;
  const peak = Math.max(0.08, ...bars);
  return (
    <div className="audio-console">
      <button type="button" className="button" data-action="discard" disabled={!discardEnabled} onClick={() => void discard()}>
        <Trash2 aria-hidden size={14} />
        {t("screen.audioRecording.actions.cancel")}
      </button>
      <div className={`audio-meter audio-meter--${state}`} aria-hidden>
        {state === "recording" ? (
          <span className="audio-meter__fill" style={{ width: `${Math.round(peak * 100)}%` }} data-level={peak.toFixed(2)} />
        ) : state === "transcribing" ? (
          <span className="audio-meter__dots">
            <span />
            <span />
            <span />
          </span>
        ) : (
          <span className="audio-meter__flat" />
        )}
      </div>
      <span className="audio-console__time">{formatElapsed(elapsed)}</span>
      <button type="button" className="button button--primary" data-action="start" disabled={!startEnabled} onClick={() => void start()}>
        <Mic aria-hidden size={14} />
        {t("screen.audioRecording.actions.start")}
      </button>
      <button type="button" className="button" data-action="stop" disabled={state !== "recording" || busy !== null} onClick={() => void stop()}>
        <Square aria-hidden size={14} />
        {t("screen.audioRecording.actions.stop")}
      </button>
    </div>
  );
}

// What the take needs said: no transcriber yet, a large payload, a failure, the saved note.
export function AudioNotices({ recording, shell }: { recording: AudioRecording; shell: ShellServices }) {
  const { t } = useI18n();
  const { state, setup, size, error, retryLabel, busy, retry, savedSourceId, savedPath } = recording;
  return (
    <>
      {setup !== null && setup !== "ready" && state !== "saved" && (
        <div className="capture-status capture-status--warning capture-transcriber" role="status" data-transcriber-setup={setup}>
          <strong>{t("screen.audioRecording.transcriber.title")}</strong>
          <p>{t(`screen.audioRecording.transcriber.${setup}`)}</p>
          <button type="button" className="button" data-action="open-settings" onClick={() => shell.onOpenScreen({ screenId: "settings" })}>
            {t("screen.audioRecording.transcriber.openSettings")}
          </button>
        </div>
      )}
      {state === "recording" && size.isWarningThresholdExceeded && (
        <p className="capture-status capture-status--warning" role="status" data-warning="payload-size">
          {t("screen.audioRecording.payloadSize.warning")}
        </p>
      )}

      {error !== null && (
        <div className="capture-alert" role="alert" data-error-phase={error.phase} data-error-category={error.category}>
          <strong className="capture-alert__title">{t(audioErrorTitleKey(error))}</strong>
          <p>{t(audioErrorMessageKey(error))}</p>
          <p className="capture-alert__detail">{t(audioErrorDetailLine(error).key, { value: error.detail })}</p>
          {retryLabel !== null && (
            <button type="button" className="button" data-action="retry" disabled={busy !== null} onClick={() => void retry()}>
              {retryLabel}
            </button>
          )}
        </div>
      )}

      {state === "saved" && savedSourceId !== null && (
        <div className="capture-status capture-status--success" role="status">
          <strong>{t("screen.audioRecording.saved.title")}</strong>
          <p>{t("screen.audioRecording.saved.body")}</p>
          <p data-saved-path={savedPath ?? ""}>
            {savedPath !== null
              ? t("screen.audioRecording.saved.filePath", { value: savedPath })
              : t("screen.audioRecording.saved.sourceId", { value: savedSourceId })}
          </p>
        </div>
      )}
    </>
  );
}

// The transcript, its title and policy, and "Save" into the chosen folder.
export function AudioTranscriptCard({ recording, folder }: { recording: AudioRecording; folder: string }) {
  const { t } = useI18n();
  const { state, title, setTitle, transcript, setTranscript, editable, policy, setPolicy, saveEnabled, save } = recording;
  return (
    <section className="card capture-card" aria-labelledby="audio-transcript-title">
      <header className="capture-card__header">
        <h3 id="audio-transcript-title">{t("screen.audioRecording.transcript.title")}</h3>
        <span className={`capture-badge capture-badge--${state}`}>{t(STATE_TEXT[state])}</span>
      </header>
      <label className="capture-field">
        <span>{t("screen.audioRecording.titleInput.label")}</span>
        <input
          className="field"
          name="audio-title"
          value={title}
          placeholder={t("screen.audioRecording.titleInput.placeholder")}
          readOnly={!editable}
          disabled={!editable}
          onChange={(event) => setTitle(event.target.value)}
        />
      </label>
      <label className="capture-field">
        <span>{t("screen.audioRecording.transcript.label")}</span>
        <textarea
          className="field capture-textarea"
          name="audio-transcript"
          value={transcript}
          placeholder={t("screen.audioRecording.transcript.placeholder")}
          readOnly={!editable}
          disabled={!editable}
          rows={8}
          onChange={(event) => setTranscript(event.target.value)}
        />
      </label>
      <div className="capture-policy">
        <RadioGroup
          className="capture-radio-group"
          orientation="horizontal"
          value={policy}
          isDisabled={state === "saving" || state === "saved"}
          onChange={(value) => setPolicy(value as Policy)}
        >
          <span className="capture-radio-group__label">
            {t("screen.audioRecording.policy.title")}
            <TooltipTrigger delay={300}>
              <Button className="capture-info" aria-label={t("screen.audioRecording.policy.infoLabel")}>
                <Info aria-hidden size={14} />
              </Button>
              <Tooltip className="capture-tooltip" placement="top">
                <OverlayArrow />
                {t("screen.audioRecording.policy.tooltip")}
              </Tooltip>
            </TooltipTrigger>
          </span>
          <Radio className="capture-radio" value="Normal" data-policy="Normal">
            {t("screen.audioRecording.policy.option.normal.label")}
          </Radio>
          <Radio className="capture-radio" value="MemoOnly" data-policy="MemoOnly">
            {t("screen.audioRecording.policy.option.memoOnly.label")}
          </Radio>
        </RadioGroup>
      </div>
      <footer className="capture-card__footer">
        <span className="capture-target">
          {t("screen.audioRecording.saveTarget.label")}: <code>{folder}</code>
        </span>
        <button type="button" className="button button--primary" data-action="save" disabled={!saveEnabled} onClick={() => void save()}>
          {t("screen.audioRecording.actions.save")}
        </button>
      </footer>
    </section>
  );
}
