// How a failure of voice capture or transcription is shown: its category,
// the message for it and the detail line under it.
import { errorText, isErrorCode } from "../ipc/errors";
import type { MessageKey } from "../i18n/catalog";
import { RECORDING_UNEXPECTED } from "./voiceCapture";

export type AudioErrorPhase = "start" | "transcribe" | "save" | "cancel";
export type AudioErrorCategory = "credentials" | "permission" | "unsupported" | "retryable" | "validation" | "unexpected";

export interface AudioError {
  phase: AudioErrorPhase;
  category: AudioErrorCategory;
  detail: string;
}

const PERMISSION_MARKERS = [
  "notallowederror",
  "permission denied",
  "permissions policy",
  "not allowed by the user agent",
  "not allowed by the platform",
  "user denied permission",
];
const RETRYABLE = new Set(["api.whisper.failed", "infrastructure.whisper", "infrastructure.temporary_audio"]);

// The failure's own text; a DOMException's name joins its message, so a
// refused microphone ("NotAllowedError") is recognised.
export function audioErrorDetail(error: unknown): string {
  if (error !== null && typeof error === "object" && "name" in error && (error as { name: unknown }).name === "NotAllowedError") {
    const message = errorText(error, "");
    return message === "" ? "NotAllowedError" : `NotAllowedError: ${message}`;
  }
  return errorText(error, RECORDING_UNEXPECTED);
}

export function audioErrorCategory(detail: string): AudioErrorCategory {
  const lower = detail.toLowerCase();
  if (detail.startsWith("auth.whisper.")) return "credentials";
  if (PERMISSION_MARKERS.some((marker) => lower.includes(marker))) return "permission";
  if (detail.startsWith("unsupported.")) return "unsupported";
  if (RETRYABLE.has(detail)) return "retryable";
  if (detail.startsWith("validation.")) return "validation";
  return "unexpected";
}

export function classifyAudioError(phase: AudioErrorPhase, error: unknown): AudioError {
  const detail = audioErrorDetail(error);
  return { phase, category: audioErrorCategory(detail), detail };
}

const CODE_MESSAGES: Readonly<Record<string, MessageKey>> = {
  "validation.transcript.empty": "screen.audioRecording.error.category.emptyTranscript",
  "validation.recorded_audio.too_large": "screen.audioRecording.error.category.audioTooLarge",
  "validation.local_whisper.model_path_missing": "screen.audioRecording.error.category.localModelPathMissing",
  "validation.local_whisper.audio_format": "screen.audioRecording.error.category.localAudioFormat",
  "validation.recorded_audio.wav_normalization_failed": "screen.audioRecording.error.category.localAudioFormat",
  "unsupported.audio_decode": "screen.audioRecording.error.category.localAudioFormat",
  "malformed.local_whisper.empty_transcript": "screen.audioRecording.error.category.localEmptyTranscript",
  "infrastructure.local_whisper": "screen.audioRecording.error.category.localInfrastructure",
};

export function audioErrorMessageKey(error: AudioError): MessageKey {
  return CODE_MESSAGES[error.detail] ?? (`screen.audioRecording.error.category.${error.category}` as MessageKey);
}

export function audioErrorTitleKey(error: AudioError): MessageKey {
  return `screen.audioRecording.error.phase.${error.phase}.title` as MessageKey;
}

// "Code: …" for an error code, "Detail: …" for any other text.
export function audioErrorDetailLine(error: AudioError): { key: MessageKey; value: string } {
  return isErrorCode(error.detail)
    ? { key: "screen.audioRecording.error.detail.code", value: error.detail }
    : { key: "screen.audioRecording.error.detail.message", value: error.detail };
}
