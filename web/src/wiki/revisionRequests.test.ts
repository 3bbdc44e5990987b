import { describe, expect, it } from "vitest";
import { CATALOG, LOCALES } from "../i18n/catalog";
import * as r from "./revisionRequests";

const summary = (threadId: number, updatedAt: string, extra: Partial<r.ThreadSummary> = {}): r.ThreadSummary => ({
  threadId,
  status: "awaiting_user",
  createdAt: "2025-03-01T10:00:00+00:00",
  updatedAt,
  ...extra,
});

describe("thread replies", () => {
  it("reads summaries in camel or snake case and refuses a wrong kind in any optional key", () => {
    expect(
      r.readThreadSummary({
        thread_id: 3,
        status: "failed",
        created_at: "a",
        updated_at: "b",
        pending_handoff_id: null,
        is_retryable: true,
        applied_outcome: null,
      }),
    ).toEqual({ threadId: 3, status: "failed", createdAt: "a", updatedAt: "b", pendingHandoffId: null, retryable: true, appliedOutcome: null });
    const base = { threadId: 1, status: "open", createdAt: "a", updatedAt: "b" };
    for (const bad of [
      { status: "Open" },
      { threadId: "1" },
      { messageCount: "2" },
      { retryable: "yes" },
      { conceptId: null },
      { appliedOutcome: { handoffId: 1, appliedSummary: "s", rationaleSummary: "r", proposedBy: "model", createdAt: "c" } },
    ]) {
      expect(r.readThreadSummary({ ...base, ...bad }), JSON.stringify(bad)).toBeUndefined();
    }
  });

  it("fails a list or detail with the reader's message, and takes null as empty or missing", () => {
    expect(r.readThreadList(null)).toEqual([]);
    expect(() => r.readThreadList({})).toThrow("list_revision_request_threads returned an invalid payload list");
    expect(() => r.readThreadList([{ threadId: 1 }])).toThrow("list_revision_request_threads returned an invalid thread summary");
    expect(r.readThreadDetail(null)).toBeNull();
    const detail = { ...summary(4, "t"), conceptId: "c", messages: [{ id: 9, authorRole: "assistant", body: "Which?", createdAt: "t" }] };
    expect(r.readThreadDetail(detail)?.messages).toEqual([{ messageId: 9, authorRole: "assistant", body: "Which?", createdAt: "t" }]);
    expect(() => r.readThreadDetail({ ...detail, messages: [{ messageId: 1, authorRole: "bot", body: "", createdAt: "t" }] })).toThrow(
      "fetch_revision_request_thread returned invalid payload",
    );
    expect(() => r.readThreadDetail({ ...detail, conceptId: undefined })).toThrow("fetch_revision_request_thread returned invalid payload");
  });

  it.each([
    [12, 12],
    [{ threadId: 5 }, 5],
    [{ thread_id: 6 }, 6],
    [{ id: 7 }, 7],
    [null, null],
    ["8", null],
  ])("create reply %j gives thread %j", (reply, id) => {
    expect(r.readCreatedThreadId(reply)).toBe(id);
  });

  it("reads a retry answer as a boolean or an enqueued flag", () => {
    expect(r.readRetryResult(true)).toBe(true);
    expect(r.readRetryResult({ enqueued: false })).toBe(false);
    expect(() => r.readRetryResult(null)).toThrow("retry_revision_request_thread returned an invalid enqueue result");
  });
});

describe("order and pages", () => {
  const threads = Array.from({ length: 25 }, (_, index) => summary(index + 1, `2025-03-${String(1 + Math.floor(index / 2)).padStart(2, "0")}T00:00:00+00:00`));

  it("puts the newest, then the higher id, first and reverses exactly for ascending", () => {
    const desc = r.sortThreads(threads, "desc").map((thread) => thread.threadId);
    expect(desc.slice(0, 3)).toEqual([25, 24, 23]);
    expect(r.sortThreads(threads, "asc").map((thread) => thread.threadId)).toEqual([...desc].reverse());
    // Texts that do not parse compare as texts.
    expect(r.sortThreads([summary(1, "b"), summary(2, "a")], "asc").map((thread) => thread.threadId)).toEqual([2, 1]);
  });

  it("finds the page that holds a thread in either order", () => {
    expect(r.pageOf(r.sortThreads(threads, "desc"), 7)).toBe(1);
    expect(r.pageOf(r.sortThreads(threads, "asc"), 7)).toBe(0);
    expect(r.pageOf(threads, 99)).toBeNull();
    expect(r.clampPage(5, 25)).toBe(2);
    expect(r.clampPage(3, 0)).toBe(0);
    expect(r.pageRange(2, 25)).toEqual({ start: 21, end: 25 });
  });

  it("selects the thread just created, else the one selected before, else the first", () => {
    const sorted = r.sortThreads(threads, "desc");
    expect(r.chooseSelection(sorted, 3, 9)).toBe(3);
    expect(r.chooseSelection(sorted, 99, 9)).toBe(9);
    expect(r.chooseSelection(sorted, null, 99)).toBe(25);
    expect(r.chooseSelection([], 3, 9)).toBeNull();
  });
});

describe("the selected thread", () => {
  const state = (status: r.ThreadStatus | null, extra: Partial<r.SelectedState> = {}): r.SelectedState => ({
    failureCode: null,
    status,
    pendingHandoffId: null,
    retryable: false,
    appliedOutcome: null,
    messageCount: null,
    latestPreview: null,
    ...extra,
  });

  it("prefers the loaded detail and trims the preview", () => {
    const detail = { ...summary(1, "t", { status: "applied" as const, latestMessagePreview: "  " }), conceptId: "c", messages: [] };
    expect(r.selectedState(summary(1, "t", { latestMessagePreview: " Hi " }), undefined).latestPreview).toBe("Hi");
    expect(r.selectedState(summary(1, "t"), detail)).toMatchObject({ status: "applied", latestPreview: null, retryable: false });
  });

  it.each([
    [null, state(null), false, "default"],
    [4, state(null), false, "unknown"],
    [4, state("awaiting_llm"), false, "awaitingLlm"],
    [4, state("failed", { pendingHandoffId: 8, retryable: true }), false, "awaitingLlm"],
    [4, state("failed", { retryable: true }), true, "failedRetryable"],
    [4, state("failed"), true, "failed"],
    [4, state("applied"), true, "applied"],
    [4, state("awaiting_user"), true, "awaitingUser"],
    [4, state("open"), false, "open"],
    [4, state("closed"), false, "closed"],
  ] as const)("thread %j in %j: reply %j, create hint %s", (selected, selectedState, reply, hint) => {
    expect(r.replyAllowed(selectedState)).toBe(reply);
    expect(r.createTooltipKey(selected, selectedState)).toBe(`screen.wikiPage.revisionRequests.composer.tooltip.create.${hint}`);
  });

  it.each([
    ["awaiting_llm", null, null, true],
    ["awaiting_llm", 8, null, true],
    // The handoff's application stopped with a reason: it waits for a retry.
    ["awaiting_llm", 8, "revision.page_changed", false],
    // A reply is being worked on even when an older reason was left behind.
    ["awaiting_llm", null, "provider.unavailable", true],
    ["failed", null, "provider.unavailable", false],
    ["awaiting_user", null, null, false],
    ["applied", null, null, false],
  ] as const)("a thread %s with handoff %j and reason %j is worked on: %j", (status, pendingHandoffId, failureCode, worked) => {
    expect(r.isWorkedOn({ status, pendingHandoffId, failureCode })).toBe(worked);
  });

  it("words the known failure codes from the catalogue and leaves the others to the general note", () => {
    expect(r.readThreadSummary({ threadId: 1, status: "failed", createdAt: "a", updatedAt: "b", failureCode: "revision.page_changed" })).toMatchObject({
      failureCode: "revision.page_changed",
    });
    expect(r.readThreadSummary({ threadId: 1, status: "failed", createdAt: "a", updatedAt: "b", failureCode: 3 })).toBeUndefined();
    expect(r.selectedState(summary(1, "t", { status: "failed", failureCode: "provider.unavailable" }), undefined).failureCode).toBe("provider.unavailable");
    expect(r.failureReasonKey("auth.claude.missing_credentials")).toBe("screen.wikiPage.revisionRequests.failure.authClaudeMissingCredentials");
    expect(r.failureReasonKey("revision.page_changed")).toBe("screen.wikiPage.revisionRequests.failure.revisionPageChanged");
    expect(r.failureReasonKey("infrastructure.unexpected")).toBeNull();
    for (const code of [...r.FAILURE_REASONS, "unknown"]) {
      const key = r.failureReasonKey(code) ?? "screen.wikiPage.revisionRequests.failure.unknown";
      for (const locale of LOCALES) expect(CATALOG[locale][key], `${locale} ${key}`).toBeTruthy();
    }
    expect(r.failureReasonKey(null)).toBeNull();
  });

  it("tells the page once when a selected thread becomes applied, and not for a second applied thread", () => {
    const steps: [number | null, r.SelectedState, boolean][] = [
      [1, state(null), false],
      [1, state("awaiting_llm"), false],
      [1, state("applied"), true],
      [1, state("applied"), false],
      [2, state("applied"), false],
      [3, state("failed"), false],
      [4, state("applied"), true],
      [null, state(null), false],
      [4, state("applied"), true],
      [4, state("awaiting_llm", { pendingHandoffId: 9 }), false],
      [4, state("applied"), true],
    ];
    let record = r.NO_APPLIED_RECORD;
    steps.forEach(([threadId, selectedState, notify], index) => {
      const next = r.nextAppliedRecord(record, threadId, selectedState);
      expect(next.notify, `step ${index}`).toBe(notify);
      record = next.record;
    });
  });
});
