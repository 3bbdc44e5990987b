import { useCallback, useEffect, useMemo, useReducer, useRef, useState, type RefObject } from "react";
import { checkTranscriberSetup, type TranscriberSetup } from "../capture/transcriberSetup";
import { canCaptureVoice, shellTranscriptionDeps, startVoiceCapture, type KeptRecording, type VoiceCaptureSession } from "../capture/voiceCapture";
import type { VoicePhase } from "./model";
import { INITIAL_VOICE_TAKE, voiceTakeReducer } from "./voiceTake";

export type { VoiceState } from "./voiceTake";

export const VOICE_FILE_PREFIX = "dialogue-voice";
export const VOICE_TIMER_MS = 180;

// The composer's transcription: the local transcriber takes WAV, so the
// recording is converted first; no second conversion is tried.
async function transcribeOnce(kept: KeptRecording): Promise<string> {
  const deps = shellTranscriptionDeps;
  if (kept.kind === "session") return deps.stopRecording(kept.sessionId);
  const provider = await deps.transcriptionProvider();
  return deps.transcribe(provider === "local-whisper" ? await deps.normalize(kept.audio) : kept.audio);
}

export interface VoiceInputOptions {
  // The composer, focused again once a take ends.
  composer: RefObject<HTMLTextAreaElement | null>;
  onTranscript(text: string): void;
  onFailure(error: unknown, phase: VoicePhase): void;
}

// Voice input for the composer: one take at a time, its meter and elapsed
// time, its transcription, and a failed take kept for a retry.
export function useVoiceInput({ composer, onTranscript, onFailure }: VoiceInputOptions) {
  const [{ voice, elapsed, failedTake }, dispatch] = useReducer(voiceTakeReducer, INITIAL_VOICE_TAKE);
  const [bars, setBars] = useState<number[]>([]);
  const busy = useRef(false);
  const capture = useRef<VoiceCaptureSession | null>(null);
  const meterOff = useRef<(() => void) | null>(null);
  const offersVoice = useMemo(() => canCaptureVoice(), []);
  // Whether a take can become text: the microphone says so before it records.
  const [setup, setSetup] = useState<TranscriberSetup | null>(null);
  useEffect(() => {
    if (!offersVoice) return;
    let live = true;
    void checkTranscriberSetup().then((found) => live && setSetup(found));
    return () => {
      live = false;
    };
  }, [offersVoice]);
  // A take whose transcription failed is kept until the next take, so it can
  // be transcribed once a transcriber is set up (the take's model holds it).
  const idle = voice.phase === "idle";

  const stopMeter = () => {
    meterOff.current?.();
    meterOff.current = null;
  };
  // The composer is not on screen while a recording or its transcription
  // runs: the focus is handed to it once it is rendered again.
  const focusPending = useRef(false);
  const focusComposer = () => {
    focusPending.current = true;
  };

  const start = async () => {
    if (!idle || busy.current) return;
    busy.current = true;
    void checkTranscriberSetup().then(setSetup);
    dispatch({ type: "takeBegun" });
    try {
      const session = await startVoiceCapture(VOICE_FILE_PREFIX);
      capture.current = session;
      meterOff.current = session.subscribeMeter(setBars);
      dispatch({ type: "recording", startedAt: Date.now() });
    } catch (error) {
      onFailure(error, "start");
    } finally {
      busy.current = false;
    }
  };

  const cancel = async () => {
    if (busy.current) return;
    busy.current = true;
    stopMeter();
    try {
      await capture.current?.cancel();
    } catch (error) {
      onFailure(error, "cancel");
    } finally {
      capture.current = null;
      dispatch({ type: "ended", resetElapsed: true });
      busy.current = false;
      focusComposer();
    }
  };

  const apply = async () => {
    const session = capture.current;
    if (session === null || busy.current) return;
    busy.current = true;
    stopMeter();
    dispatch({ type: "transcribing" });
    let kept: KeptRecording | null = null;
    try {
      kept = await session.finish();
      onTranscript(await transcribeOnce(kept));
      focusComposer();
    } catch (error) {
      dispatch({ type: "transcriptionFailed", kept });
      onFailure(error, "transcribe");
    } finally {
      capture.current = null;
      dispatch({ type: "ended", resetElapsed: true });
      busy.current = false;
    }
  };

  const retry = async () => {
    const kept = failedTake;
    if (kept === null || busy.current) return;
    busy.current = true;
    dispatch({ type: "transcribing" });
    try {
      const text = await transcribeOnce(kept);
      dispatch({ type: "retried" });
      onTranscript(text);
      focusComposer();
    } catch (error) {
      onFailure(error, "transcribe");
    } finally {
      dispatch({ type: "ended", resetElapsed: false });
      busy.current = false;
    }
  };

  useEffect(() => {
    if (voice.phase !== "idle" || !focusPending.current) return;
    focusPending.current = false;
    composer.current?.focus();
  }, [voice.phase, composer]);
  useEffect(() => {
    if (voice.phase !== "recording") return;
    const timer = setInterval(() => dispatch({ type: "tick", now: Date.now() }), VOICE_TIMER_MS);
    return () => clearInterval(timer);
  }, [voice]);
  // Leaving the screen drops a recording in progress.
  const dropTake = useCallback(() => {
    meterOff.current?.();
    void capture.current?.cancel().catch(() => {});
  }, []);
  useEffect(() => dropTake, [dropTake]);

  return {
    voice,
    idle,
    elapsed,
    bars,
    offersVoice,
    setup,
    lacksTranscriber: setup !== null && setup !== "ready",
    failedTake,
    start,
    cancel,
    apply,
    retry,
  };
}
