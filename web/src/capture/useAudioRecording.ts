import { useCallback, useEffect, useReducer, useRef, useState } from "react";
import type { Translate } from "../i18n/I18nProvider";
import type { ShellServices } from "../shell/services";
import { classifyAudioError, type AudioErrorPhase } from "./audioErrors";
import * as take from "./audioTake";
import { codePointCount, journalDraft, notesRelativePath } from "./captureModel";
import type { AudioScreenGateway } from "./gateway";
import { checkTranscriberSetup, type TranscriberSetup } from "./transcriberSetup";
import { useRecordingMeter } from "./useRecordingMeter";
import { UNSUPPORTED_AUDIO_RECORDING, type KeptRecording, type VoiceCaptureSession } from "./voiceCapture";

const EMPTY_SESSION = "validation.recording_session_id.empty";
export type { Policy } from "./audioTake";

// One voice memo from take to saved note: start, stop (and transcribe),
// discard, save and retry, one action at a time, with the draft edited
// between them.
export function useAudioRecording(gateway: AudioScreenGateway, folder: string, shell: ShellServices, t: Translate) {
  const [current, dispatch] = useReducer(take.audioTakeReducer, take.INITIAL_AUDIO_TAKE);
  const { state, error, busy, startedAt, elapsed, transcript, title, policy, savedSourceId, savedPath } = current;
  const setTranscript = useCallback((value: string) => dispatch({ type: "edited", field: "transcript", value }), []);
  const setTitle = useCallback((value: string) => dispatch({ type: "edited", field: "title", value }), []);
  const setPolicy = useCallback((value: take.Policy) => dispatch({ type: "policy", policy: value }), []);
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
    dispatch({ type: "draftReset" });
    kept.current = null;
  }, [resetMeter]);

  // One action at a time; each takes the next generation and drops its
  // results once a newer one (or leaving the screen) has begun.
  const begin = (phase: AudioErrorPhase) => {
    if (busyRef.current) return null;
    busyRef.current = true;
    dispatch({ type: "busy", phase });
    return ++generation.current;
  };
  const end = (mine: number) => {
    if (mine !== generation.current) return false;
    busyRef.current = false;
    dispatch({ type: "busy", phase: null });
    return true;
  };
  const fail = (phase: AudioErrorPhase, cause: unknown) => {
    dispatch({ type: "failed", error: classifyAudioError(phase, cause) });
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
    const timer = setInterval(() => dispatch({ type: "tick", now: Date.now() }), 1000);
    return () => clearInterval(timer);
  }, [state, startedAt]);

  const startEnabled = take.startEnabled(current);
  const start = async () => {
    if (!startEnabled) return;
    const mine = begin("start");
    if (mine === null) return;
    dispatch({ type: "startBegun" });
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
      dispatch({ type: "recording", startedAt: Date.now() });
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
    dispatch({ type: "transcribing" });
    try {
      const text = await gateway.transcribeRecordedAudio(recording);
      if (mine !== generation.current) return;
      dispatch({ type: "transcribed", text });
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
      dispatch({ type: "stopped", now: Date.now() });
      unsubscribe();
      session.current = null;
      try {
        kept.current = await live.finish();
      } catch (cause) {
        if (mine === generation.current) fail("transcribe", cause);
        return;
      }
      if (mine !== generation.current) return;
      dispatch({ type: "kept" });
      await transcribeKept(mine);
    } finally {
      end(mine);
    }
  };

  const discardEnabled = take.discardEnabled(current);
  const discard = async () => {
    if (!discardEnabled) return;
    if (state !== "recording") {
      generation.current += 1;
      resetMeter();
      kept.current = null;
      dispatch({ type: "discarded" });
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
        dispatch({ type: "errorShown", error: classifyAudioError("cancel", cause) });
        return;
      }
      if (mine !== generation.current) return;
      session.current = null;
      resetMeter();
      kept.current = null;
      dispatch({ type: "cancelled" });
    } finally {
      end(mine);
    }
  };

  const editable = take.editable(current);
  const saveEnabled = take.saveEnabled(current);
  const save = async () => {
    if (busy !== null || !editable) return;
    if (transcript.trim() === "") {
      fail("save", "validation.transcript.empty");
      return;
    }
    const mine = begin("save");
    if (mine === null) return;
    const draft = journalDraft(folder, policy, title, transcript);
    dispatch({ type: "saving" });
    try {
      const sourceId = await gateway.saveJournalEntry(draft);
      if (mine !== generation.current) return;
      const pipelinePolicy = draft.pipelinePolicy;
      const charCount = codePointCount(draft.text);
      dispatch({ type: "saved", sourceId });
      shell.onAudioRecordingSaved({ charCount, pipelinePolicy, sourceId });
      gateway.fetchSavedNoteFilePath(sourceId).then(
        (path) => {
          if (mine !== generation.current) return;
          const shown = notesRelativePath(path);
          dispatch({ type: "savedPath", path: shown });
          shell.onAudioRecordingSaved({ charCount, pipelinePolicy, sourceId, filePath: shown });
        },
        () => mine === generation.current && dispatch({ type: "savedPath", path: null }),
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
  const offered = take.retryKind(current);
  const retryLabel =
    offered === "transcription"
      ? t("screen.audioRecording.actions.retryTranscription")
      : offered === "save"
        ? t("screen.audioRecording.actions.retrySave")
        : null;

  const line = take.sessionLine(current);
  const sessionText =
    line === "capturing" ? t("screen.audioRecording.session.browserCapture") : line === "waiting" ? t("screen.audioRecording.session.waiting") : line.saved;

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
