import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { STREAM_FLUSH_MS, StreamPreview, startTurn } from "./turn";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const delta = (text: string) => JSON.stringify({ event: "textDelta", data: { text } });

function setUp() {
  const previews: string[] = [];
  const toasts: string[] = [];
  let restored = 0;
  const preview = new StreamPreview((text) => previews.push(text));
  const turn = startTurn({ preview, restoreQuery: () => (restored += 1), reportFailure: (message) => toasts.push(message) });
  return { previews, toasts, restored: () => restored, preview, turn };
}

describe("stream preview", () => {
  it("shows two deltas within the flush delay together, in order", () => {
    const { previews, turn } = setUp();
    turn.onEvent({ event: "started", data: { provider: "claudeCodeCli", task: "respond" } });
    turn.onEvent(delta("Hello"));
    vi.advanceTimersByTime(STREAM_FLUSH_MS - 10);
    turn.onEvent(delta(", world"));
    expect(previews).toEqual([]);
    vi.advanceTimersByTime(10);
    expect(previews).toEqual(["Hello, world"]);
    turn.onEvent(delta("!"));
    vi.advanceTimersByTime(STREAM_FLUSH_MS);
    expect(previews).toEqual(["Hello, world", "Hello, world!"]);
  });

  it("flushes at once when the answer finishes, and an empty delta starts no timer", () => {
    const { previews, turn } = setUp();
    turn.onEvent(delta(""));
    expect(vi.getTimerCount()).toBe(0);
    turn.onEvent(delta("all"));
    turn.onEvent({ event: "finished", data: { finish_reason: "completed", usage: null } });
    expect(previews).toEqual(["all"]);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("a reset drops the buffer without showing it", () => {
    const { previews, preview } = setUp();
    preview.push("gone");
    preview.reset();
    vi.advanceTimersByTime(STREAM_FLUSH_MS * 2);
    preview.push("new");
    preview.flush();
    expect(previews).toEqual(["new"]);
  });
});

describe("a failed turn", () => {
  it.each([
    ["an error event then the rejection", true, "validation.request.invalid", ["validation.request.invalid"]],
    ["a rejection alone", false, "infrastructure.unexpected", ["infrastructure.unexpected"]],
    ["a rejection without text", false, "", ["Dialogue request failed"]],
  ])("%s: one toast, the query put back once", (_name, withEvent, failure, toasts) => {
    const t = setUp();
    t.turn.onEvent(delta("partial"));
    if (withEvent) t.turn.onEvent({ event: "error", data: { message: failure } });
    t.turn.onRejected(failure, "Dialogue request failed");
    expect(t.toasts).toEqual(toasts);
    expect(t.restored()).toBe(1);
    expect(t.previews).toEqual(["partial"]);
  });

  it("ignores messages that are not events", () => {
    const t = setUp();
    t.turn.onEvent("not json");
    t.turn.onEvent({ data: {} });
    expect(t.toasts).toEqual([]);
    expect(vi.getTimerCount()).toBe(0);
  });
});
