import { beforeEach, describe, expect, it } from "vitest";
import { appVersion, emitEvent, openDialog, openUrl, resolveDirectory, restart } from "./shellOperations";
import { shellWindow, type ShellGlobal } from "./shell";

interface SentCall {
  command: string;
  args: Record<string, unknown>;
}

// A shell that answers each call with the value the test gives for its name,
// or refuses it as the real shell refuses an operation it does not grant.
function installShell(answers: Record<string, unknown>): SentCall[] {
  const sent: SentCall[] = [];
  const shell: ShellGlobal = {
    version: 1,
    automation: false,
    postMessage(text: string) {
      const call = JSON.parse(text) as SentCall;
      sent.push(call);
      const reply = call.command in answers ? { ok: true, value: answers[call.command] } : { ok: false, error: `${call.command} not allowed` };
      return Promise.resolve(JSON.stringify(reply));
    },
  };
  shellWindow().__QUORVELLIN_SHELL__ = shell;
  return sent;
}

beforeEach(() => {
  delete shellWindow().__QUORVELLIN_SHELL__;
});

describe("shell operations", () => {
  it("call the shell's operations by their plug-in names with their arguments", async () => {
    const sent = installShell({
      "plugin:app|version": "0.1.6",
      "plugin:event|emit": null,
      "plugin:path|resolve_directory": "/home/u/Downloads/x",
      "plugin:opener|open_url": null,
      "plugin:process|restart": null,
    });
    await expect(appVersion()).resolves.toBe("0.1.6");
    await emitEvent("progress", { n: 1 });
    await expect(resolveDirectory("download", "x")).resolves.toBe("/home/u/Downloads/x");
    await expect(resolveDirectory("home")).resolves.toBe("/home/u/Downloads/x");
    await openUrl("mailto:a@b.c");
    await restart();
    expect(sent).toEqual([
      { command: "plugin:app|version", args: {} },
      { command: "plugin:event|emit", args: { event: "progress", payload: { n: 1 } } },
      { command: "plugin:path|resolve_directory", args: { directory: "download", path: "x" } },
      { command: "plugin:path|resolve_directory", args: { directory: "home" } },
      { command: "plugin:opener|open_url", args: { url: "mailto:a@b.c" } },
      { command: "plugin:process|restart", args: {} },
    ]);
  });

  it("open the picker with its options and pass on null, one path or a list", async () => {
    const sent = installShell({ "plugin:dialog|open": null });
    await expect(openDialog({ directory: true, title: "Workspace" })).resolves.toBeNull();
    expect(sent[0].args).toEqual({ options: { directory: true, title: "Workspace" } });

    installShell({ "plugin:dialog|open": ["/a.md", "/b.md"] });
    await expect(openDialog({ multiple: true, filters: [{ name: "Notes", extensions: ["md"] }] })).resolves.toEqual(["/a.md", "/b.md"]);
  });

  it("reject with the shell's refusal text", async () => {
    installShell({});
    await expect(openUrl("file:///etc/passwd")).rejects.toBe("plugin:opener|open_url not allowed");
  });
});
