// Pacing of the wiki screens' reloads, kept apart from the components so that
// it can be tested with fake timers.
import { useEffect, useRef, useState } from "react";

// The index reloads its list, counts and duplicates at most this often while
// concept data keeps changing (an extraction run bumps the key per source).
export const INDEX_RELOAD_INTERVAL_MS = 1000;

// Passes values on at most once per interval. The first value after a quiet
// interval goes out at once; values arriving within the interval replace each
// other, and the latest goes out when the interval ends, so the last change is
// never lost.
export class LatestThrottle<T> {
  private lastEmit = Number.NEGATIVE_INFINITY;
  private timer: ReturnType<typeof setTimeout> | undefined;
  private waiting: { value: T } | null = null;

  constructor(
    private readonly emit: (value: T) => void,
    private readonly intervalMs: number,
    private readonly now: () => number = () => Date.now(),
  ) {}

  push(value: T): void {
    const wait = this.lastEmit + this.intervalMs - this.now();
    if (wait <= 0 && this.timer === undefined) {
      this.fire(value);
      return;
    }
    this.waiting = { value };
    if (this.timer === undefined) this.timer = setTimeout(() => this.flush(), Math.max(0, wait));
  }

  dispose(): void {
    if (this.timer !== undefined) clearTimeout(this.timer);
    this.timer = undefined;
    this.waiting = null;
  }

  private flush(): void {
    this.timer = undefined;
    const waiting = this.waiting;
    this.waiting = null;
    if (waiting !== null) this.fire(waiting.value);
  }

  private fire(value: T): void {
    this.lastEmit = this.now();
    this.emit(value);
  }
}

// The value as the component should act on it: the first one at once, later
// changes paced by a LatestThrottle.
export function useThrottledValue<T>(value: T, intervalMs: number): T {
  const [paced, setPaced] = useState(value);
  const throttle = useRef<LatestThrottle<T> | null>(null);
  const first = useRef(true);
  useEffect(() => {
    const created = new LatestThrottle<T>(setPaced, intervalMs);
    throttle.current = created;
    return () => created.dispose();
  }, [intervalMs]);
  useEffect(() => {
    // The value the state started with is already shown; only changes are paced.
    if (first.current) {
      first.current = false;
      return;
    }
    throttle.current?.push(value);
  }, [value]);
  return paced;
}

export interface TagEditSteps<E> {
  tags: readonly string[];
  send: (tag: string) => Promise<void>;
  // False once the screen has moved on (another edit, another concept).
  isCurrent: () => boolean;
  // The outcome: null when every tag was sent, else the first failure.
  settle: (failure: E | null) => void;
  // A second read of the concept; runs after every outcome, because a failure
  // part-way leaves the tags sent before it changed on the server.
  refresh: () => void;
}

// Sends the tags one after the other; the first failure stops the rest.
export async function runTagEdit<E = unknown>(steps: TagEditSteps<E>): Promise<void> {
  let failure: E | null = null;
  try {
    for (const tag of steps.tags) await steps.send(tag);
  } catch (error) {
    failure = error as E;
  }
  if (!steps.isCurrent()) return;
  steps.settle(failure);
  steps.refresh();
}
