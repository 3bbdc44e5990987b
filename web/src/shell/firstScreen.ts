import { isInShell } from "../ipc/shell";
import { announceFirstScreen } from "./gateway";

// The window's first screen: the notes sidebar's first rows and the restored
// editor tabs. Work nobody waits for at start (reading every file of the
// workspace, listing every note) waits for it, so that it does not take the
// processor and the disk from that screen; the backend, whose comparison of
// the files with the rows waits too, is told once it is drawn. A part that
// never reports (its screen is not shown, set-up is not done) holds nothing
// back beyond the bound.
export type FirstScreenPart = "notes" | "tabs";

export const FIRST_SCREEN_BOUND_MS = 5000;

export interface FirstScreenEnvironment {
  // Calls back once the next frame has been drawn.
  afterFrame: (callback: () => void) => void;
  setTimer: (callback: () => void, ms: number) => void;
  // Tells the backend that the first screen is drawn.
  announce: () => void;
}

export interface FirstScreen {
  partShown: (part: FirstScreenPart) => void;
  // Resolves once every part is shown and a frame with them drawn, or once
  // the bound has passed since the page started.
  shown: () => Promise<void>;
}

export function createFirstScreen(environment: FirstScreenEnvironment): FirstScreen {
  const waiting = new Set<FirstScreenPart>(["notes", "tabs"]);
  let settle: () => void = () => undefined;
  const settled = new Promise<void>((resolve) => {
    settle = resolve;
  });
  let done = false;
  const finish = () => {
    if (done) return;
    done = true;
    environment.announce();
    settle();
  };
  environment.setTimer(finish, FIRST_SCREEN_BOUND_MS);
  return {
    partShown: (part) => {
      if (!waiting.delete(part) || waiting.size > 0) return;
      environment.afterFrame(finish);
    },
    shown: () => settled,
  };
}

// Calls back once the next frame has been drawn (at once where there are no frames).
export function afterNextFrame(callback: () => void): void {
  if (typeof requestAnimationFrame === "function") requestAnimationFrame(() => setTimeout(callback, 0));
  else setTimeout(callback, 0);
}

const pageFirstScreen = createFirstScreen({
  afterFrame: afterNextFrame,
  setTimer: (callback, ms) => void setTimeout(callback, ms),
  announce: () => {
    if (isInShell()) announceFirstScreen().catch((error: unknown) => console.error("[shell] the first screen could not be announced", error));
  },
});

export const firstScreenPartShown = pageFirstScreen.partShown;
export const firstScreenShown = pageFirstScreen.shown;
