// Voice capture for every screen that takes speech (the audio recording screen
// and the dialogue composer): the web view records the default microphone with
// its media recorder, shows a live level and watches the size against the
// transcription limit. Where the web view offers no recorder, the program
// records itself ("start_recording"), and stopping that recording answers its
// transcript.
import { errorText } from "../ipc/errors";
import { isInShell } from "../ipc/shell";
import * as speech from "./speechGateway";
import {
  chooseMimeType,
  extensionForMimeType,
  FALLBACK_METER_LEVEL,
  firstType,
  HARD_LIMIT_BYTES,
  isWavMimeType,
  levelOfSamples,
  meterBars,
  payloadSizeRecord,
  RECORDER_BITS_PER_SECOND,
  RECORDER_SLICE_MS,
  type PayloadSizeRecord,
  type RecordedAudio,
} from "./voiceModel";
import { normalizeToWav } from "./wav";

export type { RecordedAudio } from "./voiceModel";

export const DEFAULT_FILE_NAME_PREFIX = "dialogue-voice";

export const UNSUPPORTED_AUDIO_RECORDING = "unsupported.audio_recording";
export const RECORDING_UNEXPECTED = "infrastructure.recording.unexpected";
export const RECORDING_TOO_LARGE = "validation.recorded_audio.too_large";
export const LOCAL_AUDIO_FORMAT = "validation.local_whisper.audio_format";

// What a finished capture keeps for its transcription (and for a retry): the
// web view's recording, or the program's own recording session, which
// "stop_recording" stops and transcribes, and transcribes again after a failure.
export type KeptRecording = { kind: "audio"; audio: RecordedAudio } | { kind: "session"; sessionId: string };

export type Unsubscribe = () => void;

export interface VoiceCaptureSession {
  readonly source: "browser" | "program";
  finish(): Promise<KeptRecording>;
  cancel(): Promise<void>;
  subscribeMeter(listener: (bars: number[]) => void): Unsubscribe;
  subscribePayloadSize(listener: (record: PayloadSizeRecord) => void): Unsubscribe;
}

// What the capture needs of the web view, so tests can hand in their own.
export interface CaptureEnvironment {
  getUserMedia?: (constraints: MediaStreamConstraints) => Promise<MediaStream>;
  MediaRecorder?: {
    new (stream: MediaStream, options?: MediaRecorderOptions): MediaRecorder;
    isTypeSupported?: (type: string) => boolean;
  };
  createAudioContext?: () => AudioContext | undefined;
  requestFrame?: (callback: () => void) => number;
  cancelFrame?: (handle: number) => void;
}

export function browserEnvironment(): CaptureEnvironment {
  const scope = globalThis as {
    navigator?: Navigator;
    MediaRecorder?: CaptureEnvironment["MediaRecorder"];
    AudioContext?: new () => AudioContext;
    webkitAudioContext?: new () => AudioContext;
    requestAnimationFrame?: (callback: () => void) => number;
    cancelAnimationFrame?: (handle: number) => void;
  };
  const devices = scope.navigator?.mediaDevices;
  const Context = scope.AudioContext ?? scope.webkitAudioContext;
  return {
    getUserMedia: typeof devices?.getUserMedia === "function" ? (constraints) => devices.getUserMedia(constraints) : undefined,
    MediaRecorder: typeof scope.MediaRecorder === "function" ? scope.MediaRecorder : undefined,
    createAudioContext:
      Context === undefined
        ? undefined
        : () => {
            try {
              return new Context();
            } catch {
              return undefined;
            }
          },
    requestFrame: scope.requestAnimationFrame?.bind(globalThis),
    cancelFrame: scope.cancelAnimationFrame?.bind(globalThis),
  };
}

// True when the web view offers microphone access and a media recorder.
export function supportsVoiceCapture(environment: CaptureEnvironment = browserEnvironment()): boolean {
  return environment.getUserMedia !== undefined && environment.MediaRecorder !== undefined;
}

// True when some recording can start: the web view's, or the program's own.
export function canCaptureVoice(environment: CaptureEnvironment = browserEnvironment()): boolean {
  return supportsVoiceCapture(environment) || isInShell();
}

export async function startVoiceCapture(
  fileNamePrefix: string = DEFAULT_FILE_NAME_PREFIX,
  environment: CaptureEnvironment = browserEnvironment(),
): Promise<VoiceCaptureSession> {
  if (supportsVoiceCapture(environment)) return startBrowserCapture(fileNamePrefix, environment);
  if (isInShell()) return startProgramCapture();
  throw new Error(UNSUPPORTED_AUDIO_RECORDING);
}

async function startBrowserCapture(prefix: string, environment: CaptureEnvironment): Promise<VoiceCaptureSession> {
  const Recorder = environment.MediaRecorder!;
  const chosen = chooseMimeType(Recorder.isTypeSupported?.bind(Recorder));
  const stream = await environment.getUserMedia!({ audio: true, video: false });
  let recorder: MediaRecorder;
  try {
    recorder = new Recorder(stream, { audioBitsPerSecond: RECORDER_BITS_PER_SECOND, ...(chosen ? { mimeType: chosen } : {}) });
  } catch (error) {
    stopTracks(stream);
    throw error;
  }

  const chunks: Blob[] = [];
  let byteTotal = 0;
  let recorderError: unknown = null;
  const sizeListeners = new Set<(record: PayloadSizeRecord) => void>();
  recorder.ondataavailable = (event: BlobEvent) => {
    if (event.data === undefined || event.data.size === 0) return;
    chunks.push(event.data);
    byteTotal += event.data.size;
    const record = payloadSizeRecord(byteTotal);
    for (const listener of sizeListeners) listener(record);
  };
  recorder.onerror = (event: Event) => {
    recorderError = (event as { error?: unknown }).error ?? RECORDING_UNEXPECTED;
  };

  const meter = startMeter(stream, environment);
  let released = false;
  const release = () => {
    if (released) return;
    released = true;
    meter.stop();
    sizeListeners.clear();
    stopTracks(stream);
  };

  try {
    recorder.start(RECORDER_SLICE_MS);
  } catch (error) {
    release();
    throw error;
  }

  const stopRecorder = () =>
    new Promise<void>((resolve, reject) => {
      if (recorder.state === "inactive") {
        resolve();
        return;
      }
      recorder.onstop = () => (recorderError === null ? resolve() : reject(new Error(RECORDING_UNEXPECTED)));
      recorder.onerror = () => reject(new Error(RECORDING_UNEXPECTED));
      try {
        recorder.stop();
      } catch {
        reject(new Error(RECORDING_UNEXPECTED));
      }
    });

  return {
    source: "browser",
    async finish() {
      try {
        await stopRecorder();
      } finally {
        release();
      }
      const blob = new Blob(chunks, { type: firstType(recorder.mimeType, chosen) });
      if (blob.size > HARD_LIMIT_BYTES) throw new Error(RECORDING_TOO_LARGE);
      const mimeType = firstType(blob.type, recorder.mimeType, chosen);
      const audioBytes = new Uint8Array(await blob.arrayBuffer());
      return { kind: "audio", audio: { audioBytes, fileName: `${prefix}.${extensionForMimeType(mimeType)}`, mimeType } };
    },
    async cancel() {
      try {
        await stopRecorder();
      } catch {
        // Discarding only has to let go of the microphone.
      } finally {
        release();
      }
    },
    subscribeMeter: (listener) => meter.subscribe(listener),
    subscribePayloadSize(listener) {
      sizeListeners.add(listener);
      listener(payloadSizeRecord(byteTotal));
      return () => sizeListeners.delete(listener);
    },
  };
}

function stopTracks(stream: MediaStream): void {
  for (const track of stream.getTracks()) {
    try {
      track.stop();
    } catch {
      // a track that is already gone
    }
  }
}

interface Meter {
  subscribe(listener: (bars: number[]) => void): Unsubscribe;
  stop(): void;
}

// The live level: an analyser over the microphone, read on every animation
// frame while someone listens.
function startMeter(stream: MediaStream, environment: CaptureEnvironment): Meter {
  let context: AudioContext | undefined;
  let analyser: AnalyserNode | undefined;
  try {
    context = environment.createAudioContext?.();
    if (context !== undefined) {
      analyser = context.createAnalyser();
      analyser.fftSize = 256;
      analyser.smoothingTimeConstant = 0.82;
      context.createMediaStreamSource(stream).connect(analyser);
    }
  } catch {
    analyser = undefined;
  }
  const listeners = new Set<(bars: number[]) => void>();
  let frame: number | null = null;
  const samples = analyser !== undefined ? new Uint8Array(analyser.fftSize) : undefined;
  const tick = () => {
    frame = null;
    if (analyser === undefined || samples === undefined || listeners.size === 0) return;
    analyser.getByteTimeDomainData(samples);
    const bars = meterBars(levelOfSamples(samples));
    for (const listener of listeners) listener(bars);
    frame = environment.requestFrame?.(tick) ?? null;
  };
  return {
    subscribe(listener) {
      if (analyser === undefined || environment.requestFrame === undefined) {
        listener(meterBars(FALLBACK_METER_LEVEL));
        return () => {};
      }
      listeners.add(listener);
      if (frame === null) frame = environment.requestFrame(tick);
      return () => {
        listeners.delete(listener);
        if (listeners.size === 0 && frame !== null) {
          environment.cancelFrame?.(frame);
          frame = null;
        }
      };
    },
    stop() {
      listeners.clear();
      if (frame !== null) environment.cancelFrame?.(frame);
      frame = null;
      context?.close().catch(() => {});
      context = undefined;
    },
  };
}

// The program records with its own recorder: a flat meter, no size watch.
async function startProgramCapture(): Promise<VoiceCaptureSession> {
  const reply = await speech.startRecording();
  const sessionId = typeof reply === "string" ? reply : "";
  let live = true;
  return {
    source: "program",
    async finish() {
      live = false;
      return { kind: "session", sessionId };
    },
    async cancel() {
      if (!live) return;
      await speech.cancelRecording(sessionId);
      live = false;
    },
    subscribeMeter(listener) {
      listener(meterBars(FALLBACK_METER_LEVEL));
      return () => {};
    },
    subscribePayloadSize: () => () => {},
  };
}

// The audio as the command takes it: its bytes as a list of numbers.
export function recordedAudioArgument(audio: RecordedAudio): { audioBytes: number[]; fileName: string; mimeType: string } {
  return { audioBytes: Array.from(audio.audioBytes), fileName: audio.fileName, mimeType: audio.mimeType };
}

export interface TranscriptionDeps {
  // The transcription provider of the settings ("local-whisper" or another).
  transcriptionProvider(): Promise<string | undefined>;
  transcribe(audio: RecordedAudio): Promise<string>;
  stopRecording(sessionId: string): Promise<string>;
  normalize(audio: RecordedAudio): Promise<RecordedAudio>;
}

function readTranscript(reply: unknown): string {
  if (typeof reply !== "string") throw new Error("the transcription returned an invalid payload");
  return reply;
}

export const shellTranscriptionDeps: TranscriptionDeps = {
  async transcriptionProvider() {
    const settings = await speech.loadSettings();
    const provider = settings?.transcriptionProvider ?? settings?.transcription_provider;
    return typeof provider === "string" ? provider : undefined;
  },
  transcribe: async (audio) => readTranscript(await speech.transcribeRecordedAudio(recordedAudioArgument(audio))),
  stopRecording: async (sessionId) => readTranscript(await speech.stopRecording(sessionId)),
  normalize: (audio) => normalizeToWav(audio),
};

// The transcript of a kept recording. The local transcriber takes WAV, so the
// recording is converted first; a format refusal of audio that was not WAV is
// retried once with the converted recording.
export async function transcribeRecording(kept: KeptRecording, deps: TranscriptionDeps = shellTranscriptionDeps): Promise<string> {
  if (kept.kind === "session") return deps.stopRecording(kept.sessionId);
  const provider = await deps.transcriptionProvider();
  const sent = provider === "local-whisper" ? await deps.normalize(kept.audio) : kept.audio;
  try {
    return await deps.transcribe(sent);
  } catch (error) {
    if (errorText(error, "") !== LOCAL_AUDIO_FORMAT || isWavMimeType(sent.mimeType)) throw error;
    let converted: RecordedAudio;
    try {
      converted = await deps.normalize(kept.audio);
    } catch {
      throw error;
    }
    return deps.transcribe(converted);
  }
}
