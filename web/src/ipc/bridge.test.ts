import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Channel, invoke, listen, SHELL_UNAVAILABLE } from "./index";
import { openChannelCount } from "./channel";
import { receiveShellMessage } from "./receiver";
import { shellWindow, type ShellGlobal } from "./shell";

// A stand-in for the shell's injected object: answers every call through the
// function the test gives and records what the page sent.
function installShell(answer: (call: { command: string; args: unknown }) => unknown): string[] {
  const sent: string[] = [];
  const shell: ShellGlobal = {
    version: 1,
    automation: false,
    postMessage(text: string) {
      sent.push(text);
      return Promise.resolve(answer(JSON.parse(text)));
    },
  };
  shellWindow().__QUORVELLIN_SHELL__ = shell;
  return sent;
}

function push(message: unknown): void {
  // The shell's receiver entry point, as the shell calls it.
  const receive = shellWindow().__QUORVELLIN_RECEIVE__;
  expect(receive).toBe(receiveShellMessage);
  receive!(JSON.stringify(message));
}

beforeEach(() => {
  delete shellWindow().__QUORVELLIN_SHELL__;
});

afterEach(() => {
  vi.restoreAllMocks();
});

describe("invoke", () => {
  it("sends the name and arguments and resolves with the reply value", async () => {
    const sent = installShell(() => JSON.stringify({ ok: true, value: { rootPath: "/w" } }));
    await expect(invoke("filesystem_foundation_status", { a: 1 })).resolves.toEqual({ rootPath: "/w" });
    expect(JSON.parse(sent[0])).toEqual({ command: "filesystem_foundation_status", args: { a: 1 } });
  });

  it("rejects with the error value itself", async () => {
    installShell(() => JSON.stringify({ ok: false, error: "provider.unavailable" }));
    await expect(invoke("x")).rejects.toBe("provider.unavailable");
  });

  it("answers a command without reply with null and sends an empty argument object by default", async () => {
    const sent = installShell(() => JSON.stringify({ ok: true }));
    await expect(invoke("x")).resolves.toBeNull();
    expect(JSON.parse(sent[0]).args).toEqual({});
  });

  it("rejects without sending outside the shell and on a malformed reply", async () => {
    await expect(invoke("x")).rejects.toThrow(SHELL_UNAVAILABLE);
    installShell(() => "[1]");
    await expect(invoke("x")).rejects.toThrow("malformed reply");
  });

  it("passes a channel as its reference", async () => {
    const sent = installShell(() => JSON.stringify({ ok: true, value: null }));
    const channel = new Channel();
    await invoke("submit_query", { onEvent: channel });
    expect(JSON.parse(sent[0]).args).toEqual({ onEvent: { $channel: channel.id } });
    channel.close();
  });
});

describe("listen", () => {
  it("delivers events by name until unsubscribed", async () => {
    const seen: unknown[] = [];
    const unsubscribe = await listen<{ jobId: string }>("pipeline_job_status", (event) => seen.push(event.payload));
    const other = await listen("other", () => seen.push("wrong"));
    push({ kind: "event", event: "pipeline_job_status", payload: { jobId: "a" } });
    unsubscribe();
    unsubscribe();
    push({ kind: "event", event: "pipeline_job_status", payload: { jobId: "b" } });
    expect(seen).toEqual([{ jobId: "a" }]);
    other();
  });

  it("keeps delivering to other listeners when one throws", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const seen: string[] = [];
    const first = await listen("e", () => {
      throw new Error("boom");
    });
    const second = await listen<string>("e", (event) => seen.push(event.payload));
    push({ kind: "event", event: "e", payload: "x" });
    expect(seen).toEqual(["x"]);
    first();
    second();
  });

  it("drops unreadable and unknown messages", () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    receiveShellMessage("{not json");
    receiveShellMessage(JSON.stringify({ kind: "mystery" }));
    expect(errors).toHaveBeenCalledTimes(2);
  });
});

describe("Channel", () => {
  it("hands messages on in index order, holding early arrivals, and closes at the end", () => {
    const seen: unknown[] = [];
    const channel = new Channel<string>((message) => seen.push(message));
    const before = openChannelCount();
    const send = (index: number, extra: object) => push({ kind: "channel", id: channel.id, index, ...extra });
    send(2, { message: "c" });
    send(1, { message: "b" });
    expect(seen).toEqual([]);
    send(4, { end: true });
    send(0, { message: "a" });
    expect(seen).toEqual(["a", "b", "c"]);
    send(1, { message: "duplicate" });
    send(3, { message: "d" });
    expect(seen).toEqual(["a", "b", "c", "d"]);
    expect(channel.isClosed).toBe(true);
    expect(openChannelCount()).toBe(before - 1);
    send(5, { message: "late" });
    expect(seen).toHaveLength(4);
  });

  it("keeps channels apart and gives each a new id", () => {
    const first: unknown[] = [];
    const second: unknown[] = [];
    const a = new Channel((message) => first.push(message));
    const b = new Channel((message) => second.push(message));
    expect(b.id).toBeGreaterThan(a.id);
    push({ kind: "channel", id: b.id, index: 0, message: 2 });
    push({ kind: "channel", id: a.id, index: 0, message: 1 });
    expect(first).toEqual([1]);
    expect(second).toEqual([2]);
    a.close();
    b.close();
  });
});
