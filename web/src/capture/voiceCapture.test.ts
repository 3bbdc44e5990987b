import { describe, expect, it, vi } from "vitest";
import { LOCAL_AUDIO_FORMAT, recordedAudioArgument, transcribeRecording, type RecordedAudio, type TranscriptionDeps } from "./voiceCapture";
import { chooseMimeType, extensionForMimeType, meterBars, payloadSizeRecord, wavFileName } from "./voiceModel";
import { encodeWav, mixToMono, normalizeToWav, resample, type DecodedAudio } from "./wav";

describe("meter bars", () => {
  it.each([
    // level, bar 0, bar 11, bar 23: the middle bar rides the hump, the end
    // bars stay low, and none falls below the floor of 0.16.
    [0, 0.16, 0.16, 0.16],
    [0.24, 0.16, 0.204636, 0.16],
    [0.36, 0.16, 0.324454, 0.161],
    [1, 0.28, 0.963485, 0.385],
    [7, 0.28, 0.963485, 0.385],
    [-3, 0.16, 0.16, 0.16],
  ])("level %s", (level, first, middle, last) => {
    const bars = meterBars(level);
    expect(bars).toHaveLength(24);
    expect(bars[0]).toBeCloseTo(first, 5);
    expect(bars[11]).toBeCloseTo(middle, 5);
    expect(bars[23]).toBeCloseTo(last, 5);
    for (const bar of bars) {
      expect(bar).toBeGreaterThanOrEqual(0.16);
      expect(bar).toBeLessThanOrEqual(1);
    }
  });
});

describe("recorder type", () => {
  it.each([
    ["every type", () => true, "audio/webm;codecs=opus"],
    ["only mp4", (type: string) => type.startsWith("audio/mp4"), "audio/mp4"],
    ["only m4a", (type: string) => type === "audio/m4a", "audio/m4a"],
    [
      "a throwing check",
      () => {
        throw new Error("no");
      },
      undefined,
    ],
    ["none", () => false, undefined],
    ["no way to ask", undefined, "audio/webm;codecs=opus"],
  ] as const)("%s", (_name, check, expected) => {
    expect(chooseMimeType(check)).toBe(expected);
  });

  it.each([
    ["audio/webm;codecs=opus", "webm"],
    ["audio/mp4;codecs=mp4a.40.2", "mp4"],
    ["audio/m4a", "m4a"],
    ["audio/ogg; codecs=opus", "ogg"],
    ["audio/mpeg", "mp3"],
    ["audio/mp3", "mp3"],
    ["AUDIO/WAV", "wav"],
    ["video/webm", "webm"],
    ["", "webm"],
  ])("%s is saved as .%s", (type, extension) => {
    expect(extensionForMimeType(type)).toBe(extension);
  });
});

describe("size record", () => {
  it.each([
    [22_999_999, false, false],
    [23_000_000, true, false],
    [24_500_000, true, false],
    [24_500_001, true, true],
  ])("%s bytes: warning %s, over the limit %s", (size, warning, exceeded) => {
    expect(payloadSizeRecord(size)).toEqual({
      byteSize: size,
      hardLimitBytes: 24_500_000,
      isHardLimitExceeded: exceeded,
      isWarningThresholdExceeded: warning,
      warningThresholdBytes: 23_000_000,
    });
  });
});

function decoded(channels: Float32Array[], sampleRate: number): DecodedAudio {
  return { numberOfChannels: channels.length, length: channels[0].length, sampleRate, getChannelData: (c) => channels[c] };
}

describe("WAV normalisation", () => {
  it("turns a 44.1 kHz stereo second into 16,000 mono samples in a 32,044-byte file", async () => {
    const left = new Float32Array(44_100).fill(0.5);
    const right = new Float32Array(44_100).fill(-0.1);
    const close = vi.fn(() => Promise.resolve());
    const audio: RecordedAudio = { audioBytes: new Uint8Array([1, 2, 3]), fileName: "recording-voice.webm", mimeType: "audio/webm" };
    const wav = await normalizeToWav(audio, () => ({ decodeAudioData: async () => decoded([left, right], 44_100), close }));
    expect(wav.fileName).toBe("recording-voice.wav");
    expect(wav.mimeType).toBe("audio/wav");
    expect(wav.audioBytes.length).toBe(32_044);
    const view = new DataView(wav.audioBytes.buffer);
    const ascii = (offset: number) => String.fromCharCode(...wav.audioBytes.slice(offset, offset + 4));
    expect([ascii(0), ascii(8), ascii(12), ascii(36)]).toEqual(["RIFF", "WAVE", "fmt ", "data"]);
    expect([view.getUint32(4, true), view.getUint16(20, true), view.getUint16(22, true), view.getUint32(24, true)]).toEqual([32_036, 1, 1, 16_000]);
    expect([view.getUint32(28, true), view.getUint16(32, true), view.getUint16(34, true), view.getUint32(40, true)]).toEqual([32_000, 2, 16, 32_000]);
    // (0.5 − 0.1) / 2 = 0.2 on every sample
    expect(view.getInt16(44, true)).toBe(Math.trunc(0.2 * 32767));
    expect(close).toHaveBeenCalled();
  });

  it("clamps and scales each side by its own range", () => {
    const view = new DataView(encodeWav(new Float32Array([-2, -1, 0, 1, 3])).buffer);
    expect([0, 1, 2, 3, 4].map((i) => view.getInt16(44 + i * 2, true))).toEqual([-32768, -32768, 0, 32767, 32767]);
  });

  it("interpolates between neighbours and keeps at least one sample", () => {
    expect(Array.from(resample(new Float32Array([0, 1, 0, 1]), 32_000))).toEqual([0, 0]);
    expect(Array.from(resample(new Float32Array([0, 1]), 8_000))).toEqual([0, 0.5, 1, 1]);
    expect(resample(new Float32Array([0.3]), 48_000)).toHaveLength(1);
    expect(Array.from(mixToMono(decoded([new Float32Array([1, 0]), new Float32Array([0, 0]), new Float32Array([0.5, 0])], 16_000)))).toEqual([0.5, 0]);
  });

  it.each([
    ["no audio context", () => undefined, "unsupported.audio_decode"],
    ["a decode failure", () => ({ decodeAudioData: () => Promise.reject(new Error("EncodingError")) }), "validation.recorded_audio.wav_normalization_failed"],
  ])("%s fails with its code", async (_name, context, code) => {
    const audio: RecordedAudio = { audioBytes: new Uint8Array([1]), fileName: "a.webm", mimeType: "audio/webm" };
    await expect(normalizeToWav(audio, context)).rejects.toThrow(code);
  });

  it.each([
    ["recording-voice.webm", "recording-voice.wav"],
    ["dialogue-voice.mp4", "dialogue-voice.wav"],
    ["noextension", "noextension.wav"],
    ["a.b.ogg", "a.b.wav"],
  ])("%s → %s", (name, expected) => expect(wavFileName(name)).toBe(expected));
});

describe("transcribing a recording", () => {
  const webm: RecordedAudio = { audioBytes: new Uint8Array([7, 8]), fileName: "recording-voice.webm", mimeType: "audio/webm" };
  const wav: RecordedAudio = { audioBytes: new Uint8Array([9]), fileName: "recording-voice.wav", mimeType: "audio/wav" };

  function deps(provider: string, answers: (string | Error)[], normalizeFails = false) {
    const sent: RecordedAudio[] = [];
    const d: TranscriptionDeps = {
      transcriptionProvider: async () => provider,
      transcribe: async (audio) => {
        sent.push(audio);
        const answer = answers.shift()!;
        if (answer instanceof Error) throw answer.message;
        return answer;
      },
      stopRecording: async (id) => `stopped ${id}`,
      normalize: async () => {
        if (normalizeFails) throw new Error("validation.recorded_audio.wav_normalization_failed");
        return wav;
      },
    };
    return { d, sent };
  }

  it.each([
    ["remote: sent as recorded", "openai-whisper-api", ["text"], false, ["audio/webm"], "text"],
    ["local: converted first", "local-whisper", ["text"], false, ["audio/wav"], "text"],
    ["format refusal: converted and sent again", "openai-whisper-api", [new Error(LOCAL_AUDIO_FORMAT), "again"], false, ["audio/webm", "audio/wav"], "again"],
  ] as const)("%s", async (_name, provider, answers, normalizeFails, types, transcript) => {
    const { d, sent } = deps(provider, [...answers], normalizeFails);
    await expect(transcribeRecording({ kind: "audio", audio: webm }, d)).resolves.toBe(transcript);
    expect(sent.map((a) => a.mimeType)).toEqual(types);
  });

  it("a format refusal of WAV, or a failed conversion, reports the first error", async () => {
    const refused = deps("local-whisper", [new Error(LOCAL_AUDIO_FORMAT)]);
    await expect(transcribeRecording({ kind: "audio", audio: webm }, refused.d)).rejects.toBe(LOCAL_AUDIO_FORMAT);
    expect(refused.sent).toHaveLength(1);
    const unconvertible = deps("openai-whisper-api", [new Error(LOCAL_AUDIO_FORMAT)], true);
    await expect(transcribeRecording({ kind: "audio", audio: webm }, unconvertible.d)).rejects.toBe(LOCAL_AUDIO_FORMAT);
    expect(unconvertible.sent).toHaveLength(1);
  });

  it("the program's own recording is stopped and transcribed by its session", async () => {
    const { d, sent } = deps("local-whisper", []);
    await expect(transcribeRecording({ kind: "session", sessionId: "s-1" }, d)).resolves.toBe("stopped s-1");
    expect(sent).toHaveLength(0);
  });

  it("the bytes travel as a list of numbers", () => {
    expect(JSON.parse(JSON.stringify(recordedAudioArgument(webm)))).toEqual({ audioBytes: [7, 8], fileName: "recording-voice.webm", mimeType: "audio/webm" });
  });
});
