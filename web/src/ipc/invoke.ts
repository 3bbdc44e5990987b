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

// Calls a backend command by name with one argument object. Resolves with the
// command's JSON reply; rejects with its error value (an error code text for
// the application's commands).
export async function invoke<T = unknown>(command: string, args: InvokeArgs = {}): Promise<T> {
  const shell = shellGlobal();
  if (shell === undefined) throw new Error(SHELL_UNAVAILABLE);
  const reply = await shell.postMessage(JSON.stringify({ command, args }));
  const envelope = readEnvelope(reply);
  if (!envelope.ok) throw envelope.error ?? null;
  return (envelope.value ?? null) as T;
}
