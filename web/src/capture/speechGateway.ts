// The backend commands of voice capture: the program's own recorder, the
// transcriber, and the settings that say whether a recording can become text.
// Each answers the command's raw reply; the callers read it.
import { invoke } from "../ipc/invoke";

export function startRecording(): Promise<unknown> {
  return invoke<unknown>("start_recording");
}

export function cancelRecording(sessionId: string): Promise<unknown> {
  return invoke("cancel_recording", { sessionId });
}

export function stopRecording(sessionId: string): Promise<unknown> {
  return invoke("stop_recording", { sessionId });
}

export function transcribeRecordedAudio(input: { audioBytes: number[]; fileName: string; mimeType: string }): Promise<unknown> {
  return invoke("transcribe_recorded_audio", { input });
}

export function loadSettings(): Promise<Record<string, unknown> | null> {
  return invoke<Record<string, unknown> | null>("load_settings");
}

export function loadSettingsFast(): Promise<unknown> {
  return invoke("load_settings_fast");
}

export function loadSettingsSecretStatus(): Promise<unknown> {
  return invoke("load_settings_secret_status");
}

export function listLocalWhisperModels(): Promise<unknown> {
  return invoke("list_local_whisper_models");
}
