import { afterEach, describe, expect, it, vi } from "vitest";
import { agreeToLeave, prepareToLeave, registerPendingWork } from "./leaveGuard";

const cleanups: (() => void)[] = [];
afterEach(() => {
  while (cleanups.length > 0) cleanups.pop()!();
  vi.useRealTimers();
});

function work(unsavedAfterFlush: number, flush: () => Promise<void> = () => Promise.resolve()) {
  let unsaved = 1;
  cleanups.push(
    registerPendingWork({
      flush: async () => {
        await flush();
        unsaved = unsavedAfterFlush;
      },
      unsavedCount: () => unsaved,
    }),
  );
}

describe("leaving the page", () => {
  it("goes without asking once everything is saved", async () => {
    work(0);
    work(0);
    const ask = vi.fn(() => false);
    await expect(prepareToLeave(ask)).resolves.toBe(true);
    expect(ask).not.toHaveBeenCalled();
  });

  it("asks about what stays unsaved and follows the answer", async () => {
    work(0);
    work(2);
    const ask = vi.fn(() => false);
    await expect(prepareToLeave(ask)).resolves.toBe(false);
    expect(ask).toHaveBeenCalledWith(2);
    await expect(prepareToLeave(() => true)).resolves.toBe(true);
  });

  it("stops waiting for a save that hangs and counts it as unsaved", async () => {
    vi.useFakeTimers();
    work(0, () => new Promise(() => {}));
    const ask = vi.fn(() => true);
    const leaving = prepareToLeave(ask, 3000);
    await vi.advanceTimersByTimeAsync(3000);
    await expect(leaving).resolves.toBe(true);
    expect(ask).toHaveBeenCalledWith(1);
  });

  it("a failed save leaves its text unsaved", async () => {
    work(1, () => Promise.reject(new Error("disk full")));
    const ask = vi.fn(() => false);
    await expect(prepareToLeave(ask)).resolves.toBe(false);
  });

  it("does not ask again after a screen asked the user itself, and asks once the answer is withdrawn", async () => {
    work(1);
    const ask = vi.fn(() => false);
    agreeToLeave(true);
    await expect(prepareToLeave(ask)).resolves.toBe(true);
    agreeToLeave(false);
    await expect(prepareToLeave(ask)).resolves.toBe(false);
    expect(ask).toHaveBeenCalledTimes(1);
  });
});
