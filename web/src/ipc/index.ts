export { invoke, SHELL_UNAVAILABLE } from "./invoke";
export type { InvokeArgs } from "./invoke";
export { listen } from "./events";
export type { EventHandler, ShellEvent, Unsubscribe } from "./events";
export { Channel } from "./channel";
export { isInShell } from "./shell";
export * as shellOperations from "./shellOperations";

import { Channel } from "./channel";
import { listen } from "./events";
import { invoke } from "./invoke";
import * as shellOperations from "./shellOperations";
import { shellGlobal, shellWindow } from "./shell";

// End-to-end tests drive the real bridge from outside the page; the shell says
// when the program runs for them, and only then is the bridge reachable by name.
export function exposeBridgeForAutomation(): void {
  if (shellGlobal()?.automation === true) {
    shellWindow().__QUORVELLIN_TEST__ = Object.freeze({ invoke, listen, Channel, shell: shellOperations });
  }
}

// The shell's own navigation, for end-to-end tests that need to reach screens
// whose openers are built elsewhere (the capture menu of the notes sidebar).
export function exposeShellForAutomation(operations: Record<string, (...args: never[]) => unknown>): void {
  if (shellGlobal()?.automation === true) {
    (shellWindow() as { __QUORVELLIN_TEST_UI__?: unknown }).__QUORVELLIN_TEST_UI__ = Object.freeze({ ...operations });
  }
}
