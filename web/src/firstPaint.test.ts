import { describe, expect, it } from "vitest";
import { afterFirstPaint, FIRST_PAINT_WAIT_MS, type FirstPaintEnvironment } from "./firstPaint";

// A page whose paint report and timer the test fires by hand.
function page(options: { hidden?: boolean; canObserve?: boolean } = {}) {
  let painted: (() => void) | null = null;
  let timer: { callback: () => void; ms: number } | null = null;
  const environment: FirstPaintEnvironment = {
    hidden: () => options.hidden ?? false,
    observePaint: (callback) => {
      if (options.canObserve === false) return false;
      painted = callback;
      return true;
    },
    setTimer: (callback, ms) => {
      timer = { callback, ms };
    },
  };
  return {
    environment,
    paint: () => painted?.(),
    fireTimer: () => timer?.callback(),
    timerMs: () => timer?.ms,
  };
}

async function settled(promise: Promise<void>): Promise<boolean> {
  let done = false;
  void promise.then(() => {
    done = true;
  });
  await Promise.resolve();
  await Promise.resolve();
  return done;
}

describe("waiting for the start page's first paint", () => {
  it("waits until the page reports its paint", async () => {
    const shown = page();
    const waited = afterFirstPaint(shown.environment);
    expect(await settled(waited)).toBe(false);
    shown.paint();
    expect(await settled(waited)).toBe(true);
  });

  it.each([
    ["the page is hidden", { hidden: true }],
    ["the browser cannot report paints", { canObserve: false }],
  ])("does not wait when %s", async (_case, options) => {
    expect(await settled(afterFirstPaint(page(options).environment))).toBe(true);
  });

  it("starts regardless once the bound passes without a paint", async () => {
    const unshown = page();
    const waited = afterFirstPaint(unshown.environment);
    expect(unshown.timerMs()).toBe(FIRST_PAINT_WAIT_MS);
    unshown.fireTimer();
    expect(await settled(waited)).toBe(true);
    // A paint reported later changes nothing.
    unshown.paint();
    expect(await settled(waited)).toBe(true);
  });
});
