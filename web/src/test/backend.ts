// A stand-in for the backend at the IPC boundary. A test file mocks
// "../ipc/invoke" with `vi.mock` and hands the mocked `invoke` to
// `fakeBackend`, which answers each command from a table of handlers; a
// command without a handler rejects, so a screen calling something the test
// did not expect fails loudly.
import { vi } from "vitest";
import type { invoke as realInvoke } from "../ipc/invoke";

export type Handler = (args: Record<string, unknown>) => unknown;

export interface FakeBackend {
  handlers: Record<string, Handler>;
  calls: { command: string; args: Record<string, unknown> }[];
  // The arguments of every call of one command, oldest first.
  argsOf(command: string): Record<string, unknown>[];
}

export function fakeBackend(invoke: typeof realInvoke, handlers: Record<string, Handler>): FakeBackend {
  const backend: FakeBackend = {
    handlers,
    calls: [],
    argsOf: (command) => backend.calls.filter((call) => call.command === command).map((call) => call.args),
  };
  vi.mocked(invoke).mockImplementation(async (command: string, args: Record<string, unknown> = {}) => {
    backend.calls.push({ command, args });
    const handler = backend.handlers[command];
    if (handler === undefined) throw new Error(`unexpected command ${command}`);
    return handler(args) as never;
  });
  return backend;
}

export interface Deferred<T> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(error: unknown): void;
}

// A reply the test settles when it chooses.
export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((done, fail) => {
    resolve = done;
    reject = fail;
  });
  return { promise, resolve, reject };
}
