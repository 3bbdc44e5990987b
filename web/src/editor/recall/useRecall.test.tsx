// @vitest-environment jsdom
import { renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deferred, type Deferred } from "../../test/backend";
import { advance, settle } from "../../test/flush";
import type { RecallRequest } from "./gateway";
import { useRecall, type RecallOptions } from "./useRecall";

const passage = { contextKind: "current_block" as const, contextText: "look back every friday and plan the week" };
const answer = (conceptId: string, reason: string) => ({
  candidates: [{ conceptId, name: conceptId, reason, confidence: 0.8 }],
  metadata: { llmCalled: true, metadataPackTrimmed: false, unavailableReason: null },
});

// The hook over a recall operation whose answers the test gives, one per request, in any order.
function recallScreen(documentKey = "note:a") {
  const answers: Deferred<unknown>[] = [];
  const recall = vi.fn((_request: RecallRequest) => {
    const reply = deferred<unknown>();
    answers.push(reply);
    return reply.promise;
  });
  const running = vi.fn();
  const options = (key: string): RecallOptions => ({ documentKey: key, readOnly: false, sourceId: () => "a", recall, onRunningChange: running });
  const view = renderHook(({ documentKey: key }) => useRecall(options(key)), { initialProps: { documentKey } });
  const ask = async () => {
    view.result.current.ask(passage);
    // The request leaves after the next frame and a zero-delay timer.
    await advance(20);
  };
  return { ...view, answers, recall, running, ask };
}

describe("useRecall", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("never lets the late answer of a request dropped by another document replace what is shown, nor the next one's", async () => {
    const screen = recallScreen();
    await screen.ask();
    expect(screen.running).toHaveBeenLastCalledWith(true);
    screen.rerender({ documentKey: "draft:2" });
    expect(screen.running).toHaveBeenLastCalledWith(false);
    // Answered while the other document is shown.
    screen.answers[0].resolve(answer("early", "Early."));
    await settle();
    expect(screen.result.current.panel).toEqual({ kind: "closed" });

    screen.rerender({ documentKey: "note:a" });
    await screen.ask();
    screen.rerender({ documentKey: "draft:2" });
    screen.rerender({ documentKey: "note:a" });
    await screen.ask();
    expect(screen.recall).toHaveBeenCalledTimes(3);
    // The dropped request answers between the next one's start and its answer.
    screen.answers[1].resolve(answer("late", "Late."));
    await settle();
    expect(screen.result.current.panel).toEqual({ kind: "closed" });
    expect(screen.running).toHaveBeenLastCalledWith(true);
    screen.answers[2].resolve(answer("now", "Now."));
    await settle();
    expect(screen.result.current.panel).toEqual({ kind: "results", candidates: answer("now", "Now.").candidates });
    expect(screen.running).toHaveBeenLastCalledWith(false);
  });

  it("keeps the newest of two requests whatever order they answer in, and a failure of the older one changes nothing", async () => {
    const screen = recallScreen();
    await screen.ask();
    await screen.ask();
    screen.answers[1].resolve(answer("second", "Second."));
    await settle();
    screen.answers[0].reject(new Error("llm_failed"));
    await settle();
    expect(screen.result.current.panel).toEqual({ kind: "results", candidates: answer("second", "Second.").candidates });
    expect(screen.running).toHaveBeenLastCalledWith(false);
  });

  it("sends nothing for a passage asked for just before another document is shown, and nothing after the screen goes", async () => {
    const screen = recallScreen();
    screen.result.current.ask(passage);
    screen.rerender({ documentKey: "draft:2" });
    await advance(20);
    expect(screen.recall).not.toHaveBeenCalled();

    await screen.ask();
    screen.unmount();
    expect(screen.running).toHaveBeenLastCalledWith(false);
    screen.answers[0].resolve(answer("late", "Late."));
    await settle();
    expect(screen.running).toHaveBeenCalledTimes(2);
  });
});
