import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { SaveSlot } from "./saveSlot";

// Lets every queued promise callback run, without moving the clock.
const drain = async () => {
  for (let i = 0; i < 10; i += 1) await Promise.resolve();
};

describe("SaveSlot", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("settles at once when no save runs", async () => {
    const slot = new SaveSlot();
    let settled = false;
    void slot.settled().then(() => (settled = true));
    await drain();
    expect(settled).toBe(true);
  });

  it("settles when the save ends and after the follow-up it starts, with no timer involved", async () => {
    const slot = new SaveSlot();
    let free = slot.take();
    expect(slot.busy).toBe(true);
    let settled = false;
    void slot.settled().then(() => (settled = true));
    await drain();
    expect(settled).toBe(false);

    // The finishing save frees the slot and at once starts the follow-up.
    free();
    free = slot.take();
    await drain();
    expect(settled).toBe(false);

    free();
    await drain();
    expect(settled).toBe(true);
    expect(slot.busy).toBe(false);
    expect(vi.getTimerCount()).toBe(0);
  });
});
