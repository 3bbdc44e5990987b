// @vitest-environment jsdom
import { act, cleanup, fireEvent } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { advance, settle } from "../test/flush";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { renderWithI18n } from "../test/renderWithI18n";
import { RevisionRequestsPanel } from "./RevisionRequestsPanel";
import type { ThreadStatus } from "./revisionRequests";

function thread(threadId: number, status: ThreadStatus, extra: Record<string, unknown> = {}) {
  return { threadId, status, conceptId: "c1", createdAt: "2026-01-01T00:00:00Z", updatedAt: `2026-01-0${threadId}T00:00:00Z`, retryable: false, ...extra };
}

describe("the revision panel follows a thread the model works on", () => {
  let shell: FakeShell;
  let status: ThreadStatus;
  beforeEach(() => {
    vi.useFakeTimers();
    status = "awaiting_llm";
    shell = installFakeShell({
      list_revision_request_threads: () => [thread(1, status)],
      fetch_revision_request_thread: () => ({ ...thread(1, status), messages: [] }),
    });
  });
  afterEach(() => {
    cleanup();
    shell.uninstall();
    vi.useRealTimers();
  });

  const shownStatus = (container: HTMLElement) => container.querySelector(".wiki-revisions__thread")?.getAttribute("data-status");

  it("reads the list and the thread again every two seconds while it waits, and stops once it no longer does", async () => {
    const { container } = renderWithI18n(<RevisionRequestsPanel conceptId="c1" />);
    await settle();
    expect(shownStatus(container)).toBe("awaiting_llm");
    expect(shell.callsOf("list_revision_request_threads")).toHaveLength(1);

    await advance(1999);
    expect(shell.callsOf("list_revision_request_threads")).toHaveLength(1);
    await advance(1);
    expect(shell.callsOf("list_revision_request_threads")).toHaveLength(2);
    expect(shell.callsOf("fetch_revision_request_thread")).toHaveLength(2);
    // A poll is quiet: no loading text replaces what is shown.
    expect(container.textContent).not.toMatch(/Loading/i);

    status = "awaiting_user";
    await advance(2000);
    expect(shownStatus(container)).toBe("awaiting_user");
    const reads = shell.calls.length;
    await advance(10_000);
    expect(shell.calls.length).toBe(reads);
  });

  it("keeps the selected thread through the polls", async () => {
    shell.handlers.list_revision_request_threads = () => [thread(1, status), thread(2, "awaiting_user")];
    shell.handlers.fetch_revision_request_thread = ({ threadId }) => ({
      ...thread(threadId as number, threadId === 1 ? status : "awaiting_user"),
      messages: [],
    });
    const { container } = renderWithI18n(<RevisionRequestsPanel conceptId="c1" />);
    await settle();
    const card = container.querySelector<HTMLButtonElement>('.wiki-revisions__card[data-thread-id="1"]')!;
    await act(async () => card.click());
    await settle();
    expect(card.getAttribute("aria-pressed")).toBe("true");
    await advance(2000);
    await advance(2000);
    expect(container.querySelector('.wiki-revisions__card[aria-pressed="true"]')?.getAttribute("data-thread-id")).toBe("1");
    expect(shell.callsOf("fetch_revision_request_thread").at(-1)).toEqual({ threadId: 1 });
  });

  it("drops the word that the request was started once its change is applied", async () => {
    shell.handlers.create_revision_request = () => 1;
    const { container } = renderWithI18n(<RevisionRequestsPanel conceptId="c1" />);
    await settle();
    const input = container.querySelector<HTMLTextAreaElement>(".wiki-revisions__input")!;
    const create = container.querySelector<HTMLButtonElement>(".wiki-revisions__modes button:last-child");
    if (create !== null) await act(async () => create.click());
    await act(async () => fireEvent.change(input, { target: { value: "Shorter, please." } }));
    await act(async () => container.querySelector<HTMLButtonElement>(".wiki-revisions__send")!.click());
    await settle();
    const feedback = () => container.querySelector('[data-feedback="composer"]')?.textContent ?? null;
    expect(feedback()).toBe("Revision request started in thread #1.");
    status = "applied";
    await advance(2000);
    expect(shownStatus(container)).toBe("applied");
    expect(feedback()).toBeNull();
  });

  it("does not poll when no thread is worked on", async () => {
    status = "awaiting_user";
    renderWithI18n(<RevisionRequestsPanel conceptId="c1" />);
    await settle();
    const reads = shell.calls.length;
    await advance(6000);
    expect(shell.calls.length).toBe(reads);
  });
});
