import { shellGlobal } from "./shell";

export type InvokeArgs = Record<string, unknown>;

export const SHELL_UNAVAILABLE = "the window shell is not available";

interface ReplyEnvelope {
  ok: boolean;
  value?: unknown;
  error?: unknown;
}

function readEnvelope(reply: unknown): ReplyEnvelope {
  const parsed: unknown = typeof reply === "string" ? JSON.parse(reply) : reply;
  if (parsed === null || typeof parsed !== "object" || typeof (parsed as ReplyEnvelope).ok !== "boolean") {
    throw new Error("the window shell sent a malformed reply");
  }
  return parsed as ReplyEnvelope;
}

let callsWaiting = 0;
let whenAnswered: (() => void)[] = [];

// Resolves once no call is waiting for its answer (at once when none is): work
// nobody waits for can start then without holding up what the page asked first.
export function callsAnswered(): Promise<void> {
  if (callsWaiting === 0) return Promise.resolve();
  return new Promise((resolve) => whenAnswered.push(resolve));
}

// Calls a backend command by name with one argument object. Resolves with the
// command's JSON reply; rejects with its error value (an error code text for
// the application's commands).
export async function invoke<T = unknown>(command: string, args: InvokeArgs = {}): Promise<T> {
  const shell = shellGlobal();
  if (shell === undefined) throw new Error(SHELL_UNAVAILABLE);
  callsWaiting += 1;
  let reply: unknown;
  try {
    reply = await shell.postMessage(JSON.stringify({ command, args }));
  } finally {
    callsWaiting -= 1;
    if (callsWaiting === 0) {
      const waiting = whenAnswered;
      whenAnswered = [];
      for (const resolve of waiting) resolve();
    }
  }
  const envelope = readEnvelope(reply);
  if (!envelope.ok) throw envelope.error ?? null;
  return (envelope.value ?? null) as T;
}
