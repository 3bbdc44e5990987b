import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FollowUps } from "./followUps";

describe("FollowUps", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("runs once after each delay", () => {
    const run = vi.fn();
    new FollowUps().schedule([1500, 5000], run);
    vi.advanceTimersByTime(1499);
    expect(run).toHaveBeenCalledTimes(0);
    vi.advanceTimersByTime(1);
    expect(run).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(10_000);
    expect(run).toHaveBeenCalledTimes(2);
  });

  it("replaces the waiting runs when scheduled again, and runs nothing after clear", () => {
    const first = vi.fn();
    const second = vi.fn();
    const followUps = new FollowUps();
    followUps.schedule([1500, 5000], first);
    vi.advanceTimersByTime(2000);
    followUps.schedule([1500, 5000], second);
    vi.advanceTimersByTime(10_000);
    expect(first).toHaveBeenCalledTimes(1);
    expect(second).toHaveBeenCalledTimes(2);

    followUps.schedule([1500], first);
    followUps.clear();
    vi.advanceTimersByTime(10_000);
    expect(first).toHaveBeenCalledTimes(1);
    expect(vi.getTimerCount()).toBe(0);
  });
});
