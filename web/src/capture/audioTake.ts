// One voice memo's take as a state machine, from the first press to the saved
// note: its state and error, the action running, the clock, the draft the
// user edits, and where the note was saved. The hook that records wires the
// recorder, the gateway and the generations around it.
import type { AudioError, AudioErrorPhase } from "./audioErrors";
import type { AudioState } from "./captureModel";

export type Policy = "Normal" | "MemoOnly";

export interface AudioTake {
  state: AudioState;
  error: AudioError | null;
  busy: AudioErrorPhase | null;
  startedAt: number | null;
  elapsed: number;
  transcript: string;
  title: string;
  policy: Policy;
  savedSourceId: string | null;
  savedPath: string | null;
  // Whether a finished recording is kept (so its transcription can be retried).
  hasKept: boolean;
}

export const INITIAL_AUDIO_TAKE: AudioTake = {
  state: "idle",
  error: null,
  busy: null,
  startedAt: null,
  elapsed: 0,
  transcript: "",
  title: "",
  policy: "Normal",
  savedSourceId: null,
  savedPath: null,
  hasKept: false,
};

export type AudioTakeEvent =
  | { type: "busy"; phase: AudioErrorPhase | null }
  | { type: "failed"; error: AudioError }
  // An error said while the state stays (a cancel the recorder refused).
  | { type: "errorShown"; error: AudioError }
  | { type: "draftReset" }
  | { type: "startBegun" }
  | { type: "recording"; startedAt: number }
  | { type: "tick"; now: number }
  | { type: "stopped"; now: number }
  | { type: "kept" }
  | { type: "transcribing" }
  | { type: "transcribed"; text: string }
  | { type: "discarded" }
  | { type: "cancelled" }
  | { type: "saving" }
  | { type: "saved"; sourceId: string }
  | { type: "savedPath"; path: string | null }
  | { type: "edited"; field: "transcript" | "title"; value: string }
  | { type: "policy"; policy: Policy };

const DRAFT_RESET = { startedAt: null, elapsed: 0, transcript: "", title: "", policy: "Normal", hasKept: false } as const;

export function audioTakeReducer(take: AudioTake, event: AudioTakeEvent): AudioTake {
  switch (event.type) {
    case "busy":
      return { ...take, busy: event.phase };
    case "failed":
      return { ...take, error: event.error, state: "error" };
    case "errorShown":
      return { ...take, error: event.error };
    case "draftReset":
      return { ...take, ...DRAFT_RESET };
    case "startBegun":
      return { ...take, error: null, savedPath: null, savedSourceId: null };
    case "recording":
      return { ...take, startedAt: event.startedAt, state: "recording" };
    case "tick":
      return take.startedAt === null ? take : { ...take, elapsed: event.now - take.startedAt };
    case "stopped":
      return { ...take, state: "transcribing", elapsed: take.startedAt === null ? take.elapsed : event.now - take.startedAt };
    case "kept":
      return { ...take, hasKept: true };
    case "transcribing":
      return { ...take, state: "transcribing" };
    case "transcribed":
      return { ...take, transcript: event.text, error: null, state: "ready" };
    case "discarded":
      return { ...take, ...DRAFT_RESET, error: null, savedPath: null, savedSourceId: null, state: "idle" };
    case "cancelled":
      return { ...take, ...DRAFT_RESET, error: null, state: "idle" };
    case "saving":
      return { ...take, state: "saving" };
    case "saved":
      return { ...take, savedSourceId: event.sourceId, state: "saved", error: null, elapsed: 0, transcript: take.transcript.trim() };
    case "savedPath":
      return { ...take, savedPath: event.path };
    case "edited":
      return { ...take, [event.field]: event.value };
    case "policy":
      return { ...take, policy: event.policy };
  }
}

// What the screen offers in each state.
export function startEnabled(take: AudioTake): boolean {
  const { busy, state, error } = take;
  return busy === null && (state === "idle" || state === "saved" || (state === "error" && error?.phase === "start" && error.category !== "unsupported"));
}

export function discardEnabled(take: AudioTake): boolean {
  return take.busy === null && take.state !== "idle" && take.state !== "transcribing" && take.state !== "saving";
}

export function editable(take: AudioTake): boolean {
  return take.state === "ready" || (take.state === "error" && take.error?.phase === "save");
}

export function saveEnabled(take: AudioTake): boolean {
  return take.busy === null && editable(take) && take.transcript.trim() !== "";
}

// Which retry the error offers: the kept take's transcription, the save of a
// transcript, or none.
export function retryKind(take: AudioTake): "transcription" | "save" | null {
  const { error } = take;
  if (error?.phase === "transcribe" && take.hasKept && error.category !== "unsupported") return "transcription";
  if (error?.phase === "save" && take.transcript.trim() !== "") return "save";
  return null;
}

// The session line: the saved note, or whether a capture is under way.
export function sessionLine(take: AudioTake): { saved: string } | "capturing" | "waiting" {
  const saved = take.savedPath ?? take.savedSourceId;
  if (saved !== null) return { saved };
  const { state, error } = take;
  return state === "recording" || state === "transcribing" || (state === "error" && error?.phase === "transcribe" && take.hasKept) ? "capturing" : "waiting";
}
