import { describe, expect, it } from "vitest";
import {
  extractionEvent,
  extractionFailureText,
  IDLE_ACTIVITY,
  isBusy,
  pipelineJobEvent,
  requestAnswered,
  requestFailed,
  startRequest,
  type Activity,
} from "./activity";

const started = (activity: Activity, id: string) => {
  const result = startRequest(activity, id);
  if (result === null) throw new Error("not started");
  return result.activity;
};

describe("background activity", () => {
  it("sends one request per source at a time and none for a blank id", () => {
    const first = started(IDLE_ACTIVITY, " s1 ");
    expect(startRequest(first, "s1")).toBeNull();
    expect(startRequest(IDLE_ACTIVITY, "   ")).toBeNull();
    expect(isBusy(first)).toBe(true);
  });

  it("a reply that does not list the source ends its busy state", () => {
    const answered = requestAnswered(started(IDLE_ACTIVITY, "s1"), "s1", false);
    expect(isBusy(answered)).toBe(false);
    expect(answered.requested.size).toBe(0);
  });

  it("an already running source stays busy until its terminal event", () => {
    let activity = requestAnswered(started(IDLE_ACTIVITY, "s1"), "s1", true);
    expect(isBusy(activity)).toBe(true);
    activity = extractionEvent(activity, { status: "completed", sourceId: "s1", processedSourceIds: [], cooldownSkippedSourceIds: [] });
    expect(isBusy(activity)).toBe(false);
  });

  it("a terminal event before the reply is not undone by the reply", () => {
    let activity = started(IDLE_ACTIVITY, "s1");
    activity = extractionEvent(activity, { status: "started", sourceId: "s1" });
    activity = extractionEvent(activity, { status: "failed", sourceId: "s1", error: "x" });
    activity = requestAnswered(activity, "s1", true);
    expect(isBusy(activity)).toBe(false);
    expect(activity.endedBeforeReply.size).toBe(0);
    // A later round for the same source works as usual.
    activity = requestAnswered(started(activity, "s1"), "s1", true);
    expect(isBusy(activity)).toBe(true);
  });

  it("a failed request clears the source", () => {
    expect(isBusy(requestFailed(started(IDLE_ACTIVITY, "s1"), "s1"))).toBe(false);
  });

  it("pipeline jobs count by id from started to their end", () => {
    const job = { jobId: "j", kind: "concept_extraction", trigger: "save" } as const;
    let activity = pipelineJobEvent(IDLE_ACTIVITY, { ...job, status: "started" });
    activity = pipelineJobEvent(activity, { ...job, jobId: "other", status: "completed" });
    expect(isBusy(activity)).toBe(true);
    activity = pipelineJobEvent(activity, { ...job, status: "failed", error: "e" });
    expect(isBusy(activity)).toBe(false);
  });
});

describe("a failed extraction", () => {
  const translate = (key: string) => `<${key}>`;
  it.each([
    ["provider.answer_cut", "<toast.pipelineError.reason.answerCut> (provider.answer_cut)"],
    ["provider.declined", "<toast.pipelineError.reason.declined> (provider.declined)"],
    ["provider.overloaded", "<toast.dialogueError.provider.overloaded> (provider.overloaded)"],
    ["provider.rate_limited.wait_600s", "<toast.dialogueError.provider.rateLimitedWaitMinutes> (provider.rate_limited)"],
    ["provider.invalid_response", "provider.invalid_response"],
  ] as const)("%j", (code, text) => {
    expect(extractionFailureText(code, translate)).toBe(text);
  });
});
