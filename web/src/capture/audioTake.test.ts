import { describe, expect, it } from "vitest";
import type { AudioError } from "./audioErrors";
import * as take from "./audioTake";
import { INITIAL_AUDIO_TAKE, audioTakeReducer, type AudioTake, type AudioTakeEvent } from "./audioTake";

const error = (phase: AudioError["phase"], category: AudioError["category"] = "unexpected"): AudioError => ({ phase, category, detail: "" });
const at = (patch: Partial<AudioTake>): AudioTake => ({ ...INITIAL_AUDIO_TAKE, ...patch });
const drafted = at({ state: "ready", startedAt: 10, elapsed: 5_000, transcript: " words ", title: "Memo", policy: "MemoOnly", hasKept: true });

describe("audio take transitions", () => {
  it.each<[string, AudioTake, AudioTakeEvent, AudioTake]>([
    [
      "a start clears the last error and saved note",
      at({ state: "saved", error: error("save"), savedPath: "a.md", savedSourceId: "s" }),
      { type: "startBegun" },
      at({ state: "saved" }),
    ],
    ["recording keeps its start time", at({}), { type: "recording", startedAt: 100 }, at({ state: "recording", startedAt: 100 })],
    [
      "a tick counts from the start",
      at({ state: "recording", startedAt: 100 }),
      { type: "tick", now: 1_100 },
      at({ state: "recording", startedAt: 100, elapsed: 1_000 }),
    ],
    ["a tick without a start does nothing", at({ elapsed: 7 }), { type: "tick", now: 1_100 }, at({ elapsed: 7 })],
    [
      "a stop freezes the clock and transcribes",
      at({ state: "recording", startedAt: 100, elapsed: 900 }),
      { type: "stopped", now: 1_300 },
      at({ state: "transcribing", startedAt: 100, elapsed: 1_200 }),
    ],
    [
      "a transcript makes the draft ready",
      at({ state: "transcribing", error: error("transcribe") }),
      { type: "transcribed", text: "hello" },
      at({ state: "ready", transcript: "hello" }),
    ],
    ["a failure shows its error", drafted, { type: "failed", error: error("save") }, { ...drafted, state: "error", error: error("save") }],
    [
      "a refused cancel says so and keeps recording",
      at({ state: "recording" }),
      { type: "errorShown", error: error("cancel") },
      at({ state: "recording", error: error("cancel") }),
    ],
    ["a discard forgets the draft and the saved note", { ...drafted, savedPath: "a.md", error: error("save") }, { type: "discarded" }, at({})],
    ["a cancel forgets the draft", { ...drafted, state: "recording", error: error("cancel") }, { type: "cancelled" }, at({})],
    [
      "a save keeps the trimmed transcript and stops the clock",
      { ...drafted, state: "saving" },
      { type: "saved", sourceId: "s-1" },
      { ...drafted, state: "saved", savedSourceId: "s-1", elapsed: 0, transcript: "words" },
    ],
    [
      "a draft reset keeps the state and the saved note",
      { ...drafted, savedSourceId: "s" },
      { type: "draftReset" },
      at({ state: "ready", savedSourceId: "s" }),
    ],
  ])("%s", (_, from, event, expected) => {
    expect(audioTakeReducer(from, event)).toEqual(expected);
  });
});

describe("what the audio screen offers", () => {
  // [case, take, start, discard, editable, save, retry, session line]
  it.each<[string, AudioTake, boolean, boolean, boolean, boolean, "transcription" | "save" | null, ReturnType<typeof take.sessionLine>]>([
    ["idle", at({}), true, false, false, false, null, "waiting"],
    ["busy starting", at({ busy: "start" }), false, false, false, false, null, "waiting"],
    ["recording", at({ state: "recording" }), false, true, false, false, null, "capturing"],
    ["transcribing", at({ state: "transcribing" }), false, false, false, false, null, "capturing"],
    ["ready with text", at({ state: "ready", transcript: "x" }), false, true, true, true, null, "waiting"],
    ["ready with blanks only", at({ state: "ready", transcript: "  " }), false, true, true, false, null, "waiting"],
    ["a start that can be tried again", at({ state: "error", error: error("start") }), true, true, false, false, null, "waiting"],
    ["no recorder at all", at({ state: "error", error: error("start", "unsupported") }), false, true, false, false, null, "waiting"],
    [
      "a kept take whose transcription failed",
      at({ state: "error", error: error("transcribe"), hasKept: true }),
      false,
      true,
      false,
      false,
      "transcription",
      "capturing",
    ],
    ["a transcription failure with nothing kept", at({ state: "error", error: error("transcribe") }), false, true, false, false, null, "waiting"],
    ["a failed save", at({ state: "error", error: error("save"), transcript: "x" }), false, true, true, true, "save", "waiting"],
    ["saved, path not known yet", at({ state: "saved", savedSourceId: "s-1" }), true, true, false, false, null, { saved: "s-1" }],
    ["saved at a path", at({ state: "saved", savedSourceId: "s-1", savedPath: "inbox/a.md" }), true, true, false, false, null, { saved: "inbox/a.md" }],
  ])("%s", (_, subject, start, discard, editable, save, retry, line) => {
    expect([take.startEnabled(subject), take.discardEnabled(subject), take.editable(subject), take.saveEnabled(subject)]).toEqual([
      start,
      discard,
      editable,
      save,
    ]);
    expect(take.retryKind(subject)).toBe(retry);
    expect(take.sessionLine(subject)).toEqual(line);
  });
});
