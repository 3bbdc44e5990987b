import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { LatestThrottle, runTagEdit } from "./refresh";

describe("index reload pacing", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(0);
  });
  afterEach(() => vi.useRealTimers());

  function throttle() {
    const loads: { value: number; at: number }[] = [];
    const paced = new LatestThrottle<number>((value) => loads.push({ value, at: Date.now() }), 1000);
    return { loads, paced };
  }

  it("loads at most once a second while changes keep coming, and always loads the last change", () => {
    const { loads, paced } = throttle();
    for (let key = 1; key <= 25; ++key) {
      paced.push(key);
      vi.advanceTimersByTime(100);
    }
    vi.advanceTimersByTime(5000);
    expect(loads.map((load) => load.value)).toEqual([1, 10, 20, 25]);
    for (let i = 1; i < loads.length; ++i) expect(loads[i].at - loads[i - 1].at).toBeGreaterThanOrEqual(1000);
  });

  it("loads a change after a quiet second at once", () => {
    const { loads, paced } = throttle();
    paced.push(1);
    vi.advanceTimersByTime(1500);
    paced.push(2);
    expect(loads).toEqual([
      { value: 1, at: 0 },
      { value: 2, at: 1500 },
    ]);
  });

  it("drops a waiting change once disposed", () => {
    const { loads, paced } = throttle();
    paced.push(1);
    paced.push(2);
    paced.dispose();
    vi.advanceTimersByTime(2000);
    expect(loads.map((load) => load.value)).toEqual([1]);
  });
});

describe("a tag edit", () => {
  function edit(failAt: string | null, current = true) {
    const sent: string[] = [];
    const settle = vi.fn();
    const refresh = vi.fn();
    const run = runTagEdit({
      tags: ["a", "b", "c"],
      send: async (tag) => {
        if (tag === failAt) throw new Error(`refused ${tag}`);
        sent.push(tag);
      },
      isCurrent: () => current,
      settle,
      refresh,
    });
    return { run, sent, settle, refresh };
  }

  it("refreshes after a failure part-way, which leaves the earlier tags changed", async () => {
    const { run, sent, settle, refresh } = edit("b");
    await run;
    expect(sent).toEqual(["a"]);
    expect(settle).toHaveBeenCalledWith(new Error("refused b"));
    expect(refresh).toHaveBeenCalledTimes(1);
    expect(settle.mock.invocationCallOrder[0]).toBeLessThan(refresh.mock.invocationCallOrder[0]);
  });

  it("refreshes after every tag was sent", async () => {
    const { run, sent, settle, refresh } = edit(null);
    await run;
    expect(sent).toEqual(["a", "b", "c"]);
    expect(settle).toHaveBeenCalledWith(null);
    expect(refresh).toHaveBeenCalledTimes(1);
  });

  it("leaves a screen that moved on alone", async () => {
    const { run, settle, refresh } = edit("a", false);
    await run;
    expect(settle).not.toHaveBeenCalled();
    expect(refresh).not.toHaveBeenCalled();
  });
});
