// The page's view of the window shell. The shell injects `__QUORVELLIN_SHELL__`
// into its own pages before any page script runs, and calls
// `__QUORVELLIN_RECEIVE__` with one JSON text per event or channel message.

export interface ShellGlobal {
  readonly version: number;
  // True only when the program was started for end-to-end tests.
  readonly automation: boolean;
  // Sends one call and settles with the shell's reply envelope (JSON text).
  postMessage(text: string): Promise<unknown>;
}

export type ShellReceiver = (text: string) => void;

interface ShellWindow {
  __QUORVELLIN_SHELL__?: ShellGlobal;
  __QUORVELLIN_RECEIVE__?: ShellReceiver;
  __QUORVELLIN_TEST__?: unknown;
}

export function shellWindow(): ShellWindow {
  return globalThis as unknown as ShellWindow;
}

export function shellGlobal(): ShellGlobal | undefined {
  const shell = shellWindow().__QUORVELLIN_SHELL__;
  return shell && typeof shell.postMessage === "function" ? shell : undefined;
}

// The in-shell test: outside the window shell (a plain browser during
// development) no command is sent.
export function isInShell(): boolean {
  return shellGlobal() !== undefined;
}
