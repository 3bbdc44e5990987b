// One-shot timers that belong to an owner: scheduling again replaces the
// ones still waiting, and clear() stops them all when the owner goes away.
export class FollowUps {
  private timers: ReturnType<typeof setTimeout>[] = [];

  schedule(delays: readonly number[], run: () => void): void {
    this.clear();
    this.timers = delays.map((delay) => setTimeout(run, delay));
  }

  clear(): void {
    for (const timer of this.timers) clearTimeout(timer);
    this.timers = [];
  }
}
