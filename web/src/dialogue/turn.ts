// One dialogue turn as the screen sees it: the answer's stream events gathered
// into a preview that is redrawn at most every 48 ms, and the turn's failure
// reported once, whether the stream's error event or the call's rejection
// tells of it first.
import { errorText } from "../ipc/errors";
import { asRecord, text } from "../ipc/read";

export const STREAM_FLUSH_MS = 48;

export interface StreamEvent {
  event: string;
  data: unknown;
}

export function readStreamEvent(message: unknown): StreamEvent | null {
  const parsed = typeof message === "string" ? safeParse(message) : message;
  const record = asRecord(parsed);
  const event = record === undefined ? undefined : text(record.event);
  return event === undefined ? null : { event, data: record!.data };
}

function safeParse(message: string): unknown {
  try {
    return JSON.parse(message);
  } catch {
    return null;
  }
}

// Text deltas gathered in a buffer and moved to the preview by one timer.
export class StreamPreview {
  private buffer = "";
  private preview = "";
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly onPreview: (preview: string) => void) {}

  push(delta: string): void {
    if (delta === "") return;
    this.buffer += delta;
    if (this.timer === null) this.timer = setTimeout(() => this.flush(), STREAM_FLUSH_MS);
  }

  flush(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    if (this.buffer === "") return;
    this.preview += this.buffer;
    this.buffer = "";
    this.onPreview(this.preview);
  }

  // Drops the timer, the buffer and the preview without showing anything.
  reset(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    this.buffer = "";
    this.preview = "";
  }
}

export interface TurnHooks {
  preview: StreamPreview;
  // Puts the query back into the composer.
  restoreQuery(): void;
  // The toast "Dialogue request failed" with this message.
  reportFailure(message: string): void;
}

export interface Turn {
  onEvent(message: unknown): void;
  // The call rejected; fallback is the message when the failure has no text.
  onRejected(error: unknown, fallback: string): void;
}

export function startTurn(hooks: TurnHooks): Turn {
  let failed = false;
  let streamMessage: string | null = null;
  return {
    onEvent(message) {
      const event = readStreamEvent(message);
      if (event === null) return;
      const data = asRecord(event.data);
      switch (event.event) {
        case "textDelta":
          hooks.preview.push(text(data?.text) ?? "");
          break;
        case "finished":
          hooks.preview.flush();
          break;
        case "error":
          streamMessage = text(data?.message) ?? "";
          failed = true;
          hooks.restoreQuery();
          hooks.preview.flush();
          hooks.reportFailure(streamMessage);
          break;
      }
    },
    onRejected(error, fallback) {
      if (!failed) hooks.restoreQuery();
      failed = true;
      hooks.preview.flush();
      if (streamMessage === null) hooks.reportFailure(errorText(error, fallback));
    },
  };
}
