import { describe, expect, it } from "vitest";
import type { KeptRecording } from "../capture/voiceCapture";
import { INITIAL_VOICE_TAKE, voiceTakeReducer, type VoiceTake, type VoiceTakeEvent } from "./voiceTake";

const kept: KeptRecording = { kind: "session", sessionId: "s-1" };
const recording: VoiceTake = { voice: { phase: "recording", startedAt: 1_000 }, elapsed: 400, failedTake: null };
const transcribing: VoiceTake = { voice: { phase: "transcribing" }, elapsed: 2_500, failedTake: null };
const failed: VoiceTake = { voice: { phase: "idle" }, elapsed: 0, failedTake: kept };

describe("voice take", () => {
  it.each<[string, VoiceTake, VoiceTakeEvent, VoiceTake]>([
    ["a new take drops the failed one", failed, { type: "takeBegun" }, INITIAL_VOICE_TAKE],
    [
      "recording starts the clock from zero",
      { ...INITIAL_VOICE_TAKE, elapsed: 900 },
      { type: "recording", startedAt: 5 },
      { ...INITIAL_VOICE_TAKE, voice: { phase: "recording", startedAt: 5 } },
    ],
    ["a tick while recording shows the time since the start", recording, { type: "tick", now: 4_000 }, { ...recording, elapsed: 3_000 }],
    ["a tick after the take does nothing", transcribing, { type: "tick", now: 9_000 }, transcribing],
    ["a failed transcription keeps the recording", transcribing, { type: "transcriptionFailed", kept }, { ...transcribing, failedTake: kept }],
    ["a failure before anything was kept keeps the old take", failed, { type: "transcriptionFailed", kept: null }, failed],
    ["a retried take is no longer offered", { ...transcribing, failedTake: kept }, { type: "retried" }, transcribing],
    ["the end of a take resets the clock", transcribing, { type: "ended", resetElapsed: true }, { ...transcribing, voice: { phase: "idle" }, elapsed: 0 }],
    [
      "the end of a retry leaves the time shown",
      { ...transcribing, failedTake: kept },
      { type: "ended", resetElapsed: false },
      { voice: { phase: "idle" }, elapsed: 2_500, failedTake: kept },
    ],
  ])("%s", (_, take, event, expected) => {
    expect(voiceTakeReducer(take, event)).toEqual(expected);
  });

  it("keeps the phase object through ticks, so the timer is not set again", () => {
    const next = voiceTakeReducer(recording, { type: "tick", now: 2_000 });
    expect(next.voice).toBe(recording.voice);
    expect(voiceTakeReducer(INITIAL_VOICE_TAKE, { type: "takeBegun" })).toBe(INITIAL_VOICE_TAKE);
  });
});
