// The local transcriber reads 16 kHz mono 16-bit PCM WAV only: a recording is
// decoded by the web view's audio context, mixed down, resampled and written
// anew.
import { wavFileName, type RecordedAudio } from "./voiceModel";

export const WAV_SAMPLE_RATE = 16_000;
export const WAV_HEADER_BYTES = 44;

export const UNSUPPORTED_AUDIO_DECODE = "unsupported.audio_decode";
export const WAV_NORMALIZATION_FAILED = "validation.recorded_audio.wav_normalization_failed";

// What the conversion needs of a decoded buffer (the web's AudioBuffer).
export interface DecodedAudio {
  readonly numberOfChannels: number;
  readonly length: number;
  readonly sampleRate: number;
  getChannelData(channel: number): Float32Array;
}

export interface DecodingContext {
  decodeAudioData(data: ArrayBuffer): Promise<DecodedAudio>;
  close?(): Promise<void>;
}

// All channels averaged into one.
export function mixToMono(audio: DecodedAudio): Float32Array {
  const mono = new Float32Array(audio.length);
  const channels = Math.max(1, audio.numberOfChannels);
  for (let channel = 0; channel < audio.numberOfChannels; channel += 1) {
    const data = audio.getChannelData(channel);
    for (let index = 0; index < audio.length; index += 1) mono[index] += data[index] / channels;
  }
  return mono;
}

// Linear interpolation to the target rate.
export function resample(input: Float32Array, rate: number, target = WAV_SAMPLE_RATE): Float32Array {
  if (rate === target || input.length === 0) return input;
  const length = Math.max(1, Math.round((input.length / rate) * target));
  const output = new Float32Array(length);
  for (let h = 0; h < length; h += 1) {
    const position = (h * rate) / target;
    const i = Math.min(Math.floor(position), input.length - 1);
    const j = Math.min(i + 1, input.length - 1);
    const f = position - i;
    output[h] = input[i] * (1 - f) + input[j] * f;
  }
  return output;
}

// A 44-byte RIFF/WAVE header and the samples as signed 16-bit little-endian.
export function encodeWav(samples: Float32Array, sampleRate = WAV_SAMPLE_RATE): Uint8Array {
  const dataSize = samples.length * 2;
  const bytes = new Uint8Array(WAV_HEADER_BYTES + dataSize);
  const view = new DataView(bytes.buffer);
  const ascii = (offset: number, text: string) => {
    for (let index = 0; index < text.length; index += 1) bytes[offset + index] = text.charCodeAt(index);
  };
  ascii(0, "RIFF");
  view.setUint32(4, 36 + dataSize, true);
  ascii(8, "WAVE");
  ascii(12, "fmt ");
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, sampleRate, true);
  view.setUint32(28, sampleRate * 2, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  ascii(36, "data");
  view.setUint32(40, dataSize, true);
  for (let index = 0; index < samples.length; index += 1) {
    const value = Math.max(-1, Math.min(1, samples[index]));
    view.setInt16(WAV_HEADER_BYTES + index * 2, value < 0 ? value * 32768 : value * 32767, true);
  }
  return bytes;
}

function codedError(code: string): Error {
  return new Error(code);
}

function defaultDecodingContext(): DecodingContext | undefined {
  const scope = globalThis as { AudioContext?: new () => DecodingContext; webkitAudioContext?: new () => DecodingContext };
  const Context = scope.AudioContext ?? scope.webkitAudioContext;
  if (Context === undefined) return undefined;
  try {
    return new Context();
  } catch {
    return undefined;
  }
}

// The recording as 16 kHz mono WAV, named after it with ".wav".
export async function normalizeToWav(audio: RecordedAudio, createContext: () => DecodingContext | undefined = defaultDecodingContext): Promise<RecordedAudio> {
  const context = createContext();
  if (context === undefined) throw codedError(UNSUPPORTED_AUDIO_DECODE);
  try {
    const decoded = await context.decodeAudioData(audio.audioBytes.slice().buffer);
    const samples = resample(mixToMono(decoded), decoded.sampleRate);
    return { audioBytes: encodeWav(samples), fileName: wavFileName(audio.fileName), mimeType: "audio/wav" };
  } catch {
    throw codedError(WAV_NORMALIZATION_FAILED);
  } finally {
    Promise.resolve()
      .then(() => context.close?.())
      .catch(() => {});
  }
}
