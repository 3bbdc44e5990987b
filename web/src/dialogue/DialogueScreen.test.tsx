// @vitest-environment jsdom
import { act, cleanup, fireEvent, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { invoke } from "../ipc/invoke";
import type { Channel } from "../ipc/channel";
import { deferred, fakeBackend, type FakeBackend } from "../test/backend";
import { giveElementsABox } from "../test/layout";
import { renderWithI18n } from "../test/renderWithI18n";
import { fakeServices, fakeView } from "../test/services";
import DialogueScreen from "./DialogueScreen";
import { STREAM_FLUSH_MS } from "./turn";

vi.mock("../ipc/invoke", () => ({ invoke: vi.fn() }));

const session = (id: string) => ({ id, sessionId: id, title: `Session ${id}`, lastIngestedExchangeIndex: -1, startedAt: "t0", updatedAt: "t0" });
const exchange = (id: number, query: string, answer: string) => ({
  id,
  exchangeIndex: id,
  sessionId: "s1",
  queryText: query,
  answerText: answer,
  askedAt: "t1",
  referencedConcepts: [],
});

// The turn in flight: the channel the screen passed and the call's reply.
function holdTurns(backend: FakeBackend) {
  const turn = { channel: null as Channel | null, reply: deferred<null>() };
  backend.handlers.submit_query = (args) => {
    turn.channel = args.onEvent as Channel;
    return turn.reply.promise;
  };
  const send = (event: string, data: unknown) => act(() => turn.channel!.onmessage({ event, data }));
  return { turn, send };
}

async function flush(ms = 20) {
  await act(() => vi.advanceTimersByTimeAsync(ms));
}

function ask(text: string) {
  const composer = screen.getByLabelText("Prompt") as HTMLTextAreaElement;
  fireEvent.change(composer, { target: { value: text, selectionStart: text.length } });
  fireEvent.keyDown(composer, { key: "Enter" });
  return composer;
}

describe("DialogueScreen", () => {
  let backend: FakeBackend;
  let shell: ReturnType<typeof fakeServices>;
  let takeBoxBack: () => void;
  beforeEach(() => {
    takeBoxBack = giveElementsABox();
    vi.useFakeTimers();
    backend = fakeBackend(invoke, { list_exchanges: () => [] });
    shell = fakeServices();
  });
  afterEach(() => {
    cleanup();
    takeBoxBack();
    vi.useRealTimers();
  });

  it("shows the streamed answer at most once per flush and the stored exchange once the turn ends", async () => {
    renderWithI18n(<DialogueScreen shell={shell} view={fakeView({ dialogueSession: session("s1") })} />);
    await flush();
    const { turn, send } = holdTurns(backend);
    const composer = ask("What is entropy?");
    await flush();
    expect(composer.value).toBe("");
    expect(backend.argsOf("submit_query")[0]).toMatchObject({ sessionId: "s1", query: "What is entropy?" });
    expect(screen.getByText("Generating response")).toBeTruthy();

    send("textDelta", { text: "Entropy " });
    send("textDelta", { text: "measures disorder." });
    await flush(STREAM_FLUSH_MS - 1);
    expect(screen.queryByText(/measures disorder/)).toBeNull();
    await flush(1);
    expect(screen.getByText("Entropy measures disorder.")).toBeTruthy();

    backend.handlers.list_exchanges = () => [exchange(1, "What is entropy?", "Entropy measures disorder, stored.")];
    send("finished", {});
    turn.reply.resolve(null);
    await flush();
    expect(screen.getByText("Entropy measures disorder, stored.")).toBeTruthy();
    expect(screen.queryByText("Generating response")).toBeNull();
    expect(document.querySelector(".dialogue-exchange--pending")).toBeNull();
    expect(shell.onPushToast).not.toHaveBeenCalled();
  });

  it.each([
    { name: "the stream's error, then the call's rejection", streamError: "model unavailable", rejection: "E_STREAM", toast: "model unavailable" },
    { name: "only the call's rejection", streamError: null, rejection: "E_PROVIDER", toast: "E_PROVIDER" },
  ])("reports a failed turn once and puts the query back: $name", async ({ streamError, rejection, toast }) => {
    renderWithI18n(<DialogueScreen shell={shell} view={fakeView({ dialogueSession: session("s1") })} />);
    await flush();
    const { turn, send } = holdTurns(backend);
    const composer = ask("Explain @entropy");
    await flush();
    send("textDelta", { text: "Half an answer" });
    if (streamError !== null) send("error", { message: streamError });
    turn.reply.reject(rejection);
    await flush();

    expect(shell.onPushToast).toHaveBeenCalledTimes(1);
    expect(shell.onPushToast).toHaveBeenCalledWith("Dialogue request failed", toast, "error");
    expect(composer.value).toBe("Explain @entropy");
    expect(document.querySelector(".dialogue-exchange--pending")).toBeNull();
    // The composer sends again once the failed turn is over.
    expect((screen.getByLabelText("Send query") as HTMLButtonElement).disabled).toBe(false);
  });

  it("creates a session for a first query and keeps the turn on screen when the shell selects it", async () => {
    Object.assign(globalThis, { __QUORVELLIN_SHELL__: { version: 1, automation: false, postMessage: vi.fn() } });
    try {
      backend.handlers.create_session = () => ({ sessionId: "new", title: null, lastIngestedExchangeIndex: -1, startedAt: "t0", updatedAt: "t0" });
      const { turn, send } = holdTurns(backend);
      const view = renderWithI18n(<DialogueScreen shell={shell} view={fakeView()} />);
      ask("First question");
      await flush();
      expect(shell.onDialogueSessionCreated).toHaveBeenCalledWith(expect.objectContaining({ id: "new" }));
      view.rerender(<DialogueScreen shell={shell} view={fakeView({ dialogueSession: session("new") })} />);
      send("textDelta", { text: "Still streaming" });
      await flush(STREAM_FLUSH_MS);
      expect(screen.getByText("Still streaming")).toBeTruthy();
      turn.reply.resolve(null);
      await flush();
    } finally {
      delete (globalThis as Record<string, unknown>).__QUORVELLIN_SHELL__;
    }
  });

  it("drops a late transcript of a session no longer shown and offers a retry after a failed read", async () => {
    const slow = deferred<unknown>();
    backend.handlers.list_exchanges = (args) => (args.sessionId === "s1" ? slow.promise : Promise.reject("E_DATABASE"));
    const view = renderWithI18n(<DialogueScreen shell={shell} view={fakeView({ dialogueSession: session("s1") })} />);
    view.rerender(<DialogueScreen shell={shell} view={fakeView({ dialogueSession: session("s2") })} />);
    await flush();
    slow.resolve([exchange(1, "old question", "old answer")]);
    await flush();
    expect(screen.queryByText("old answer")).toBeNull();
    expect(screen.getByRole("alert").textContent).toContain("E_DATABASE");

    backend.handlers.list_exchanges = () => [exchange(2, "again", "read on retry")];
    fireEvent.click(screen.getByText("Retry transcript load"));
    await flush();
    expect(screen.getByText("read on retry")).toBeTruthy();
  });
});
