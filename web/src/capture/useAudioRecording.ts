import { useCallback, useEffect, useRef, useState } from "react";
import type { Translate } from "../i18n/I18nProvider";
import type { ShellServices } from "../shell/services";
import { classifyAudioError, type AudioError, type AudioErrorPhase } from "./audioErrors";
import { codePointCount, journalDraft, notesRelativePath, type AudioState } from "./captureModel";
import type { AudioScreenGateway } from "./gateway";
import { checkTranscriberSetup, type TranscriberSetup } from "./transcriberSetup";
import { useRecordingMeter } from "./useRecordingMeter";
import { UNSUPPORTED_AUDIO_RECORDING, type KeptRecording, type VoiceCaptureSession } from "./voiceCapture";

const EMPTY_SESSION = "validation.recording_session_id.empty";
export type Policy = "Normal" | "MemoOnly";

// One voice memo from take to saved note: start, stop (and transcribe),
// discard, save and retry, one action at a time, with the draft edited
// between them.
export function useAudioRecording(gateway: AudioScreenGateway, folder: string, shell: ShellServices, t: Translate) {
  const [state, setState] = useState<AudioState>("idle");
  const [error, setError] = useState<AudioError | null>(null);
  const [busy, setBusy] = useState<AudioErrorPhase | null>(null);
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
  const generation = useRef(0);
  const busyRef = useRef(false);

  const { bars, size, subscribe, unsubscribe, resetMeter } = useRecordingMeter();

  const resetDraft = useCallback(() => {
    resetMeter();
    setStartedAt(null);
    setElapsed(0);
    setTranscript("");
    setTitle("");
    setPolicy("Normal");
    kept.current = null;
    setHasKept(false);
  }, [resetMeter]);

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

  return {
    state,
    error,
    busy,
    bars,
    size,
    elapsed,
    transcript,
    setTranscript,
    title,
    setTitle,
    policy,
    setPolicy,
    savedSourceId,
    savedPath,
    setup,
    startEnabled,
    start,
    stop,
    discardEnabled,
    discard,
    editable,
    saveEnabled,
    save,
    retry,
    retryLabel,
    sessionText,
  };
}
