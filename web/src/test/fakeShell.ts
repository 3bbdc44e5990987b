// A stand-in for the window shell at the page's IPC boundary: every command
// the page sends goes to `handlers` by name, and every call is recorded. A
// handler's return value is the command's reply; a throw is its error.
import { receiveShellMessage } from "../ipc/receiver";
import { shellWindow } from "../ipc/shell";

export type CommandHandler = (args: Record<string, unknown>) => unknown;

export interface FakeShell {
  calls: { command: string; args: Record<string, unknown> }[];
  handlers: Record<string, CommandHandler>;
  // The calls of one command, in order.
  callsOf(command: string): Record<string, unknown>[];
  // Pushes a backend event into the page.
  emit(event: string, payload: unknown): void;
  uninstall(): void;
}

export function installFakeShell(handlers: Record<string, CommandHandler> = {}): FakeShell {
  const calls: FakeShell["calls"] = [];
  const fake: FakeShell = {
    calls,
    handlers,
    callsOf: (command) => calls.filter((call) => call.command === command).map((call) => call.args),
    emit: (event, payload) => receiveShellMessage(JSON.stringify({ kind: "event", event, payload })),
    uninstall: () => {
      delete (shellWindow() as { __QUORVELLIN_SHELL__?: unknown }).__QUORVELLIN_SHELL__;
    },
  };
  (shellWindow() as { __QUORVELLIN_SHELL__?: unknown }).__QUORVELLIN_SHELL__ = {
    version: 1,
    automation: false,
    postMessage: async (text: string) => {
      const { command, args } = JSON.parse(text) as { command: string; args: Record<string, unknown> };
      calls.push({ command, args });
      const handler = fake.handlers[command];
      if (handler === undefined) return JSON.stringify({ ok: false, error: `no stub for ${command}` });
      try {
        return JSON.stringify({ ok: true, value: (await handler(args)) ?? null });
      } catch (error) {
        return JSON.stringify({ ok: false, error: error instanceof Error ? error.message : error });
      }
    },
  };
  return fake;
}
