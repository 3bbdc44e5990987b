import { describe, expect, it } from "vitest";
import { createFirstScreen, FIRST_SCREEN_BOUND_MS, type FirstScreenPart } from "./firstScreen";

function harness() {
  const frames: (() => void)[] = [];
  const timers: { callback: () => void; ms: number }[] = [];
  let announced = 0;
  let resolved = false;
  const screen = createFirstScreen({
    afterFrame: (callback) => frames.push(callback),
    setTimer: (callback, ms) => timers.push({ callback, ms }),
    announce: () => {
      announced += 1;
    },
  });
  void screen.shown().then(() => {
    resolved = true;
  });
  const settle = () => new Promise<void>((resolve) => setTimeout(resolve, 0));
  return { screen, frames, timers, settle, announced: () => announced, resolved: () => resolved };
}

describe("the window's first screen", () => {
  it.each<FirstScreenPart[][]>([[["notes", "tabs"]], [["tabs", "notes"]], [["tabs", "tabs", "notes"]]])(
    "is shown once both parts are and the next frame is drawn (%j)",
    async (parts) => {
      const h = harness();
      for (const part of parts.slice(0, -1)) h.screen.partShown(part);
      expect(h.frames).toHaveLength(0);
      h.screen.partShown(parts[parts.length - 1]);
      h.screen.partShown(parts[parts.length - 1]);
      expect(h.frames).toHaveLength(1);
      await h.settle();
      expect(h.resolved()).toBe(false);
      h.frames.forEach((frame) => frame());
      await h.settle();
      expect(h.resolved()).toBe(true);
      expect(h.announced()).toBe(1);
    },
  );

  it("is taken as shown when the bound passes first, and announced once only", async () => {
    const h = harness();
    h.screen.partShown("notes");
    expect(h.timers.map((t) => t.ms)).toEqual([FIRST_SCREEN_BOUND_MS]);
    h.timers[0].callback();
    await h.settle();
    expect(h.resolved()).toBe(true);
    h.screen.partShown("tabs");
    h.frames.forEach((frame) => frame());
    expect(h.announced()).toBe(1);
  });
});
