import { routeChannels } from "./receiver";

const openChannels = new Map<number, Channel<never>>();
let nextChannelId = 1;

routeChannels((id, index, message, end) => {
  openChannels.get(id)?.receive(index, message, end);
});

// A per-call channel: passed as one argument of a call, it receives the
// messages the backend streams for that call. The shell numbers them; the
// channel hands them on strictly in that order and holds early arrivals back
// until the gap before them is filled.
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;
  private nextIndex = 0;
  private readonly held = new Map<number, { message: unknown; end: boolean }>();
  private closed = false;

  constructor(onmessage: (message: T) => void = () => {}) {
    this.id = nextChannelId++;
    this.onmessage = onmessage;
    openChannels.set(this.id, this as Channel<never>);
  }

  get isClosed(): boolean {
    return this.closed;
  }

  // The reference the backend sees as the argument's value.
  toJSON(): { $channel: number } {
    return { $channel: this.id };
  }

  // Stops delivery and forgets the channel; later messages are dropped.
  close(): void {
    this.closed = true;
    this.held.clear();
    openChannels.delete(this.id);
  }

  receive(index: number, message: unknown, end: boolean): void {
    if (this.closed || index < this.nextIndex || this.held.has(index)) return;
    this.held.set(index, { message, end });
    for (let next = this.held.get(this.nextIndex); next !== undefined; next = this.held.get(this.nextIndex)) {
      this.held.delete(this.nextIndex);
      this.nextIndex += 1;
      if (next.end) {
        this.close();
        return;
      }
      try {
        this.onmessage(next.message as T);
      } catch (error) {
        console.error(`[ipc] channel ${this.id} handler failed`, error);
      }
    }
  }
}

export function openChannelCount(): number {
  return openChannels.size;
}
