// The composer's voice take as a state machine: idle, recording (since when)
// or transcribing; the elapsed time shown; and the take whose transcription
// failed, kept for a retry until the next take begins.
import type { KeptRecording } from "../capture/voiceCapture";

export type VoiceState = { phase: "idle" } | { phase: "recording"; startedAt: number } | { phase: "transcribing" };

export interface VoiceTake {
  voice: VoiceState;
  elapsed: number;
  failedTake: KeptRecording | null;
}

export type VoiceTakeEvent =
  // A new take is asked for: a failed one is no longer offered.
  | { type: "takeBegun" }
  | { type: "recording"; startedAt: number }
  | { type: "tick"; now: number }
  | { type: "transcribing" }
  // The take's transcription failed; the recording, when one was kept, waits for a retry.
  | { type: "transcriptionFailed"; kept: KeptRecording | null }
  | { type: "retried" }
  // The take is over (cancelled, applied or failed); a retry leaves the time shown.
  | { type: "ended"; resetElapsed: boolean };

export const INITIAL_VOICE_TAKE: VoiceTake = { voice: { phase: "idle" }, elapsed: 0, failedTake: null };

export function voiceTakeReducer(take: VoiceTake, event: VoiceTakeEvent): VoiceTake {
  switch (event.type) {
    case "takeBegun":
      return take.failedTake === null ? take : { ...take, failedTake: null };
    case "recording":
      return { ...take, voice: { phase: "recording", startedAt: event.startedAt }, elapsed: 0 };
    case "tick":
      // The phase stays the same object, so what follows it does not restart.
      return take.voice.phase === "recording" ? { ...take, elapsed: event.now - take.voice.startedAt } : take;
    case "transcribing":
      return { ...take, voice: { phase: "transcribing" } };
    case "transcriptionFailed":
      return event.kept === null ? take : { ...take, failedTake: event.kept };
    case "retried":
      return { ...take, failedTake: null };
    case "ended":
      return { ...take, voice: { phase: "idle" }, elapsed: event.resetElapsed ? 0 : take.elapsed };
  }
}
