// The pure rules of voice capture: the meter's bars, the recorder's type and
// the file extension, the size watch against the transcription limit.

// The argument of "transcribe_recorded_audio".
export interface RecordedAudio {
  audioBytes: Uint8Array;
  fileName: string;
  mimeType: string;
}

export const METER_BAR_COUNT = 24;
export const IDLE_METER_LEVEL = 0.24;
// The level shown once when no audio context can read the microphone.
export const FALLBACK_METER_LEVEL = 0.36;

export const WARNING_THRESHOLD_BYTES = 23_000_000;
export const HARD_LIMIT_BYTES = 24_500_000;

export const RECORDER_BITS_PER_SECOND = 48_000;
export const RECORDER_SLICE_MS = 250;

export const MIME_CANDIDATES = ["audio/webm;codecs=opus", "audio/webm", "audio/mp4", "audio/mp4;codecs=mp4a.40.2", "audio/m4a"] as const;

export const DEFAULT_MIME_TYPE = "audio/webm";

const clamp = (value: number, low: number, high: number) => Math.min(high, Math.max(low, value));

// The 24 bars drawn for one level (clamped to 0..1): a hump over the row with
// a small saw-tooth, each bar in 0.16..1.
export function meterBars(level: number): number[] {
  const clamped = clamp(Number.isFinite(level) ? level : 0, 0, 1);
  const bars: number[] = [];
  for (let bar = 0; bar < METER_BAR_COUNT; bar += 1) {
    const position = bar / (METER_BAR_COUNT - 1);
    const hump = 0.35 + 0.65 * Math.sin(position * Math.PI);
    const tooth = ((bar % 5) - 2) * 0.035;
    bars.push(clamp(clamped * hump + tooth, 0.16, 1));
  }
  return bars;
}

// The level of one frame of time-domain bytes (128 is silence).
export function levelOfSamples(samples: ArrayLike<number>): number {
  if (samples.length === 0) return 0;
  let sum = 0;
  for (let index = 0; index < samples.length; index += 1) {
    const value = (samples[index] - 128) / 128;
    sum += value * value;
  }
  return Math.min(1, Math.sqrt(sum / samples.length) * 5.2);
}

export interface PayloadSizeRecord {
  byteSize: number;
  hardLimitBytes: number;
  isHardLimitExceeded: boolean;
  isWarningThresholdExceeded: boolean;
  warningThresholdBytes: number;
}

export function payloadSizeRecord(byteSize: number): PayloadSizeRecord {
  return {
    byteSize,
    hardLimitBytes: HARD_LIMIT_BYTES,
    isHardLimitExceeded: byteSize > HARD_LIMIT_BYTES,
    isWarningThresholdExceeded: byteSize >= WARNING_THRESHOLD_BYTES,
    warningThresholdBytes: WARNING_THRESHOLD_BYTES,
  };
}

// The first candidate the recorder supports; the first one when the recorder
// cannot be asked; none (the recorder's own default) when it supports none.
export function chooseMimeType(isTypeSupported: ((type: string) => boolean) | undefined): string | undefined {
  if (isTypeSupported === undefined) return MIME_CANDIDATES[0];
  return MIME_CANDIDATES.find((type) => {
    try {
      return isTypeSupported(type);
    } catch {
      return false;
    }
  });
}

const EXTENSIONS: readonly [string, string][] = [
  ["audio/webm", "webm"],
  ["audio/mp4", "mp4"],
  ["audio/m4a", "m4a"],
  ["audio/ogg", "ogg"],
  ["audio/mpeg", "mp3"],
  ["audio/mp3", "mp3"],
  ["audio/wav", "wav"],
];

export function extensionForMimeType(mimeType: string): string {
  const type = mimeType.trim().toLowerCase();
  return EXTENSIONS.find(([prefix]) => type.startsWith(prefix))?.[1] ?? "webm";
}

export function isWavMimeType(mimeType: string | null | undefined): boolean {
  return /^audio\/wav\s*(;|$)/i.test((mimeType ?? "").trim());
}

// The first non-blank of the candidates.
export function firstType(...candidates: (string | null | undefined)[]): string {
  return candidates.find((type) => typeof type === "string" && type.trim() !== "") ?? DEFAULT_MIME_TYPE;
}

// "recording-voice.webm" → "recording-voice.wav"; a name without an extension gains one.
export function wavFileName(fileName: string): string {
  const dot = fileName.lastIndexOf(".");
  const slash = Math.max(fileName.lastIndexOf("/"), fileName.lastIndexOf("\\"));
  const stem = dot > 0 && dot > slash ? fileName.slice(0, dot) : fileName;
  return `${stem}.wav`;
}
