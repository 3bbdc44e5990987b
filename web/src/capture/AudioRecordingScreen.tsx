import { Info, Mic, Square, Trash2 } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { Button, OverlayArrow, Radio, RadioGroup, Tooltip, TooltipTrigger } from "react-aria-components";
import { useI18n } from "../i18n/I18nProvider";
import type { ShellPanelProps } from "../shell/services";
import { audioErrorDetailLine, audioErrorMessageKey, audioErrorTitleKey, classifyAudioError, type AudioError, type AudioErrorPhase } from "./audioErrors";
import { codePointCount, formatElapsed, journalDraft, notesRelativePath, railSteps, saveFolder, type AudioState } from "./captureModel";
import { audioScreenGateway, type AudioScreenGateway } from "./gateway";
import { checkTranscriberSetup, type TranscriberSetup } from "./transcriberSetup";
import { UNSUPPORTED_AUDIO_RECORDING, type KeptRecording, type VoiceCaptureSession } from "./voiceCapture";
import { IDLE_METER_LEVEL, meterBars, payloadSizeRecord, type PayloadSizeRecord } from "./voiceModel";
import "./capture.css";

const EMPTY_SESSION = "validation.recording_session_id.empty";
type Policy = "Normal" | "MemoOnly";

const STATE_TEXT: Record<AudioState, `screen.audioRecording.state.${AudioState}`> = {
  idle: "screen.audioRecording.state.idle",
  recording: "screen.audioRecording.state.recording",
  transcribing: "screen.audioRecording.state.transcribing",
  ready: "screen.audioRecording.state.ready",
  saving: "screen.audioRecording.state.saving",
  saved: "screen.audioRecording.state.saved",
  error: "screen.audioRecording.state.error",
};

export default function AudioRecordingScreen({ shell, view }: ShellPanelProps) {
  const { t } = useI18n();
  const gateway = useMemo<AudioScreenGateway>(() => audioScreenGateway(), []);
  const folder = saveFolder(view.navigation.selectedFolderPath);

  const [state, setState] = useState<AudioState>("idle");
  const [error, setError] = useState<AudioError | null>(null);
  const [busy, setBusy] = useState<AudioErrorPhase | null>(null);
  const [bars, setBars] = useState<number[]>(() => meterBars(IDLE_METER_LEVEL));
  const [size, setSize] = useState<PayloadSizeRecord>(() => payloadSizeRecord(0));
  const [startedAt, setStartedAt] = useState<number | null>(null);
  const [elapsed, setElapsed] = useState(0);
  const [transcript, setTranscript] = useState("");
  const [title, setTitle] = useState("");
  const [policy, setPolicy] = useState<Policy>("Normal");
  const [savedSourceId, setSavedSourceId] = useState<string | null>(null);
  const [savedPath, setSavedPath] = useState<string | null>(null);
  const [hasKept, setHasKept] = useState(false);
  // Whether a take can become text yet, asked when the screen opens and again
  // before each take (null: not known, nothing is said).
  const [setup, setSetup] = useState<TranscriberSetup | null>(null);

  const session = useRef<VoiceCaptureSession | null>(null);
  const kept = useRef<KeptRecording | null>(null);
  const unsubscribers = useRef<(() => void)[]>([]);
  const generation = useRef(0);
  const busyRef = useRef(false);

  const unsubscribe = useCallback(() => {
    for (const stop of unsubscribers.current) stop();
    unsubscribers.current = [];
  }, []);
  const subscribe = useCallback(
    (live: VoiceCaptureSession) => {
      unsubscribe();
      unsubscribers.current = [live.subscribeMeter(setBars), live.subscribePayloadSize(setSize)];
    },
    [unsubscribe],
  );

  const resetDraft = useCallback(() => {
    setBars(meterBars(IDLE_METER_LEVEL));
    setSize(payloadSizeRecord(0));
    setStartedAt(null);
    setElapsed(0);
    setTranscript("");
    setTitle("");
    setPolicy("Normal");
    kept.current = null;
    setHasKept(false);
  }, []);

  // One action at a time; each takes the next generation and drops its
  // results once a newer one (or leaving the screen) has begun.
  const begin = (phase: AudioErrorPhase) => {
    if (busyRef.current) return null;
    busyRef.current = true;
    setBusy(phase);
    return ++generation.current;
  };
  const end = (mine: number) => {
    if (mine !== generation.current) return false;
    busyRef.current = false;
    setBusy(null);
    return true;
  };
  const fail = (phase: AudioErrorPhase, cause: unknown) => {
    setError(classifyAudioError(phase, cause));
    setState("error");
  };

  // Leaving the screen cancels a live capture and drops pending results.
  useEffect(
    () => () => {
      generation.current += 1;
      unsubscribe();
      const live = session.current;
      session.current = null;
      live?.cancel().catch(() => {});
    },
    [unsubscribe],
  );

  useEffect(() => {
    let live = true;
    void checkTranscriberSetup().then((found) => live && setSetup(found));
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    if (state !== "recording" || startedAt === null) return;
    const timer = setInterval(() => setElapsed(Date.now() - startedAt), 1000);
    return () => clearInterval(timer);
  }, [state, startedAt]);

  const startEnabled =
    busy === null && (state === "idle" || state === "saved" || (state === "error" && error?.phase === "start" && error.category !== "unsupported"));
  const start = async () => {
    if (!startEnabled) return;
    const mine = begin("start");
    if (mine === null) return;
    setError(null);
    setSavedPath(null);
    setSavedSourceId(null);
    void checkTranscriberSetup().then((found) => mine === generation.current && setSetup(found));
    try {
      if (!gateway.supportsVoiceCapture()) throw new Error(UNSUPPORTED_AUDIO_RECORDING);
      const live = await gateway.startVoiceCapture();
      if (mine !== generation.current) {
        live.cancel().catch(() => {});
        return;
      }
      session.current = live;
      resetDraft();
      subscribe(live);
      setStartedAt(Date.now());
      setState("recording");
    } catch (cause) {
      if (mine !== generation.current) return;
      resetDraft();
      fail("start", cause);
    } finally {
      end(mine);
    }
  };

  const transcribeKept = async (mine: number) => {
    const recording = kept.current;
    if (recording === null) return;
    setState("transcribing");
    try {
      const text = await gateway.transcribeRecordedAudio(recording);
      if (mine !== generation.current) return;
      setTranscript(text);
      setError(null);
      setState("ready");
    } catch (cause) {
      if (mine !== generation.current) return;
      fail("transcribe", cause);
    }
  };

  const stop = async () => {
    if (state !== "recording" || busy !== null) return;
    const mine = begin("transcribe");
    if (mine === null) return;
    try {
      const live = session.current;
      if (live === null) {
        fail("transcribe", EMPTY_SESSION);
        return;
      }
      setState("transcribing");
      unsubscribe();
      session.current = null;
      if (startedAt !== null) setElapsed(Date.now() - startedAt);
      try {
        kept.current = await live.finish();
      } catch (cause) {
        if (mine === generation.current) fail("transcribe", cause);
        return;
      }
      if (mine !== generation.current) return;
      setHasKept(true);
      await transcribeKept(mine);
    } finally {
      end(mine);
    }
  };

  const discardEnabled = busy === null && state !== "idle" && state !== "transcribing" && state !== "saving";
  const discard = async () => {
    if (!discardEnabled) return;
    if (state !== "recording") {
      generation.current += 1;
      resetDraft();
      setError(null);
      setSavedPath(null);
      setSavedSourceId(null);
      setState("idle");
      return;
    }
    const mine = begin("cancel");
    if (mine === null) return;
    try {
      const live = session.current;
      if (live === null) {
        fail("cancel", EMPTY_SESSION);
        return;
      }
      unsubscribe();
      try {
        await live.cancel();
      } catch (cause) {
        if (mine !== generation.current) return;
        subscribe(live);
        setError(classifyAudioError("cancel", cause));
        return;
      }
      if (mine !== generation.current) return;
      session.current = null;
      resetDraft();
      setError(null);
      setState("idle");
    } finally {
      end(mine);
    }
  };

  const editable = state === "ready" || (state === "error" && error?.phase === "save");
  const saveEnabled = busy === null && editable && transcript.trim() !== "";
  const save = async () => {
    if (busy !== null || !editable) return;
    if (transcript.trim() === "") {
      fail("save", "validation.transcript.empty");
      return;
    }
    const mine = begin("save");
    if (mine === null) return;
    const draft = journalDraft(folder, policy, title, transcript);
    setState("saving");
    try {
      const sourceId = await gateway.saveJournalEntry(draft);
      if (mine !== generation.current) return;
      const pipelinePolicy = draft.pipelinePolicy;
      const charCount = codePointCount(draft.text);
      setSavedSourceId(sourceId);
      setState("saved");
      setError(null);
      setElapsed(0);
      setTranscript(transcript.trim());
      shell.onAudioRecordingSaved({ charCount, pipelinePolicy, sourceId });
      gateway.fetchSavedNoteFilePath(sourceId).then(
        (path) => {
          if (mine !== generation.current) return;
          const shown = notesRelativePath(path);
          setSavedPath(shown);
          shell.onAudioRecordingSaved({ charCount, pipelinePolicy, sourceId, filePath: shown });
        },
        () => mine === generation.current && setSavedPath(null),
      );
      if (policy === "Normal") shell.onRequestConceptExtraction(sourceId, "explicit");
    } catch (cause) {
      if (mine === generation.current) fail("save", cause);
    } finally {
      end(mine);
    }
  };

  const retry = async () => {
    if (error === null || busy !== null) return;
    if (error.phase === "save") {
      await save();
      return;
    }
    const mine = begin("transcribe");
    if (mine === null) return;
    try {
      await transcribeKept(mine);
    } finally {
      end(mine);
    }
  };
  const retryLabel =
    error?.phase === "transcribe" && hasKept && error.category !== "unsupported"
      ? t("screen.audioRecording.actions.retryTranscription")
      : error?.phase === "save" && transcript.trim() !== ""
        ? t("screen.audioRecording.actions.retrySave")
        : null;

  const sessionText =
    savedPath ??
    savedSourceId ??
    (state === "recording" || state === "transcribing" || (state === "error" && error?.phase === "transcribe" && hasKept)
      ? t("screen.audioRecording.session.browserCapture")
      : t("screen.audioRecording.session.waiting"));
  const peak = Math.max(0.08, ...bars);

  return (
    <section className="capture-screen audio-screen" aria-labelledby="audio-title" data-state={state} data-transcriber={setup ?? "unknown"}>
      <header className="capture-screen__header">
        <h2 id="audio-title" className="capture-screen__title">
          {t("screen.audioRecording.section.title")}
        </h2>
        <span className={`capture-badge capture-badge--${state}`}>{t(STATE_TEXT[state])}</span>
      </header>
      <dl className="capture-facts">
        <div>
          <dt>{t("screen.audioRecording.timer.label")}</dt>
          <dd className="audio-elapsed">{formatElapsed(elapsed)}</dd>
        </div>
        <div>
          <dt>{savedSourceId !== null ? t("screen.audioRecording.saved.locationLabel") : t("screen.audioRecording.session.label")}</dt>
          <dd className="audio-session" data-session={sessionText}>
            {sessionText}
          </dd>
        </div>
      </dl>

      <ol className="audio-rail" aria-label={t("screen.audioRecording.state.title")}>
        {railSteps(state).map((step) => (
          <li key={step.state} className={`audio-rail__step audio-rail__step--${step.mark}`} aria-current={step.mark === "current" ? "step" : undefined}>
            {t(STATE_TEXT[step.state])}
          </li>
        ))}
      </ol>
      <p className="visually-hidden" aria-live="polite" data-live-state={state}>
        {t(STATE_TEXT[state])}
      </p>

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
    </section>
  );
}
