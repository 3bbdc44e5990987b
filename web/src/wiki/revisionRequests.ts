// The records and the pure rules of the revision-request panel: reading the
// thread replies, ordering and paging the threads, what the selected thread
// allows, which hint the composer shows and when the page is told that a
// thread was applied.

import { InvalidPayloadError, asRecord, bool, field, finiteNumber, hasField, oneOf, text, type Fields } from "../ipc/read";

export const THREAD_STATUSES = ["open", "awaiting_llm", "awaiting_user", "applied", "closed", "failed"] as const;
export type ThreadStatus = (typeof THREAD_STATUSES)[number];
export const AUTHOR_ROLES = ["user", "assistant", "system"] as const;
export type AuthorRole = (typeof AUTHOR_ROLES)[number];
export const PAGE_SIZE = 10;

export type AppliedOutcome = {
  handoffId: number;
  appliedSummary: string;
  rationaleSummary: string;
  proposedBy: "user" | "assistant";
  createdAt: string;
  appliedAt: string | null;
};

export type ThreadSummary = {
  threadId: number;
  status: ThreadStatus;
  createdAt: string;
  updatedAt: string;
  conceptId?: string;
  closedAt?: string | null;
  pendingHandoffId?: number | null;
  latestMessagePreview?: string | null;
  messageCount?: number;
  retryable?: boolean;
  appliedOutcome?: AppliedOutcome | null;
  // Why the last run stopped, as an error code.
  failureCode?: string | null;
};

export type ThreadMessage = { messageId: number; authorRole: AuthorRole; body: string; createdAt: string };
export type ThreadDetail = ThreadSummary & { conceptId: string; messages: ThreadMessage[] };

// An optional key: absent is fine, present with the wrong kind is not.
function optional<T>(record: Fields, key: string, read: (value: unknown) => T | undefined, nullAllowed: boolean) {
  if (!hasField(record, key)) return { ok: true as const, value: undefined };
  const value = field(record, key);
  if (value === null && nullAllowed) return { ok: true as const, value: null };
  const read_ = read(value);
  return read_ === undefined ? { ok: false as const } : { ok: true as const, value: read_ };
}

export function readAppliedOutcome(value: unknown): AppliedOutcome | undefined {
  const record = asRecord(value);
  if (record === undefined) return undefined;
  const handoffId = finiteNumber(field(record, "handoffId"));
  const appliedSummary = text(field(record, "appliedSummary"));
  const rationaleSummary = text(field(record, "rationaleSummary"));
  const proposedBy = oneOf(field(record, "proposedBy"), ["user", "assistant"] as const);
  const createdAt = text(field(record, "createdAt"));
  const appliedAt = optional(record, "appliedAt", text, true);
  if (handoffId === undefined || appliedSummary === undefined || rationaleSummary === undefined) return undefined;
  if (proposedBy === undefined || createdAt === undefined || !appliedAt.ok) return undefined;
  return { handoffId, appliedSummary, rationaleSummary, proposedBy, createdAt, appliedAt: appliedAt.value ?? null };
}

export function readThreadSummary(value: unknown): ThreadSummary | undefined {
  const record = asRecord(value);
  if (record === undefined) return undefined;
  const threadId = finiteNumber(field(record, "threadId")) ?? finiteNumber(record.id);
  const status = oneOf(field(record, "status"), THREAD_STATUSES);
  const createdAt = text(field(record, "createdAt"));
  const updatedAt = text(field(record, "updatedAt"));
  if (threadId === undefined || status === undefined || createdAt === undefined || updatedAt === undefined) return undefined;
  const summary: ThreadSummary = { threadId, status, createdAt, updatedAt };
  const readers = [
    ["conceptId", text, false],
    ["closedAt", text, true],
    ["pendingHandoffId", finiteNumber, true],
    ["latestMessagePreview", text, true],
    ["messageCount", finiteNumber, false],
    ["appliedOutcome", readAppliedOutcome, true],
    ["failureCode", text, true],
  ] as const;
  for (const [key, read, nullAllowed] of readers) {
    const got = optional(record, key, read as (value: unknown) => unknown, nullAllowed);
    if (!got.ok) return undefined;
    if (got.value !== undefined) (summary as Record<string, unknown>)[key] = got.value;
  }
  const retryKey = hasField(record, "retryable") ? "retryable" : "isRetryable";
  const retryable = optional(record, retryKey, bool, false);
  if (!retryable.ok) return undefined;
  if (typeof retryable.value === "boolean") summary.retryable = retryable.value;
  return summary;
}

export function readThreadList(reply: unknown): ThreadSummary[] {
  if (reply === null || reply === undefined) return [];
  if (!Array.isArray(reply)) throw new InvalidPayloadError("list_revision_request_threads returned an invalid payload list");
  return reply.map((item) => {
    const summary = readThreadSummary(item);
    if (summary === undefined) throw new InvalidPayloadError("list_revision_request_threads returned an invalid thread summary");
    return summary;
  });
}

function readMessage(value: unknown): ThreadMessage | undefined {
  const record = asRecord(value);
  if (record === undefined) return undefined;
  const messageId = finiteNumber(field(record, "messageId")) ?? finiteNumber(record.id);
  const authorRole = oneOf(field(record, "authorRole"), AUTHOR_ROLES);
  const body = text(field(record, "body"));
  const createdAt = text(field(record, "createdAt"));
  if (messageId === undefined || authorRole === undefined || body === undefined || createdAt === undefined) return undefined;
  return { messageId, authorRole, body, createdAt };
}

// Null stays null (the thread could not be loaded); anything unreadable fails.
export function readThreadDetail(reply: unknown): ThreadDetail | null {
  if (reply === null || reply === undefined) return null;
  const invalid = () => new InvalidPayloadError("fetch_revision_request_thread returned invalid payload");
  const summary = readThreadSummary(reply);
  const record = asRecord(reply);
  if (summary === undefined || record === undefined) throw invalid();
  const conceptId = text(field(record, "conceptId"));
  const messages = field(record, "messages");
  if (conceptId === undefined || !Array.isArray(messages)) throw invalid();
  const read = messages.map(readMessage);
  if (read.some((message) => message === undefined)) throw invalid();
  return { ...summary, conceptId, messages: read as ThreadMessage[] };
}

// The new thread's id: a number, or an object carrying threadId, thread_id or id.
export function readCreatedThreadId(reply: unknown): number | null {
  const direct = finiteNumber(reply);
  if (direct !== undefined) return direct;
  const record = asRecord(reply);
  if (record === undefined) return null;
  return finiteNumber(field(record, "threadId")) ?? finiteNumber(record.id) ?? null;
}

export function readRetryResult(reply: unknown): boolean {
  const direct = bool(reply);
  if (direct !== undefined) return direct;
  const enqueued = bool(asRecord(reply)?.enqueued);
  if (enqueued === undefined) throw new InvalidPayloadError("retry_revision_request_thread returned an invalid enqueue result");
  return enqueued;
}

export type SortDirection = "desc" | "asc";

function compareTimes(a: string, b: string): number {
  const x = Date.parse(a);
  const y = Date.parse(b);
  if (Number.isNaN(x) || Number.isNaN(y)) return a < b ? -1 : a > b ? 1 : 0;
  return x - y;
}

// Oldest first for "asc"; "desc" is its exact reverse (newest, then the higher id, first).
export function sortThreads(threads: readonly ThreadSummary[], direction: SortDirection): ThreadSummary[] {
  const ascending = [...threads].sort((a, b) => compareTimes(a.updatedAt, b.updatedAt) || a.threadId - b.threadId);
  return direction === "asc" ? ascending : ascending.reverse();
}

export function pageCount(total: number): number {
  return Math.max(1, Math.ceil(total / PAGE_SIZE));
}

// The page holding the thread, or none when it is not in the list.
export function pageOf(sorted: readonly ThreadSummary[], threadId: number | null): number | null {
  if (threadId === null) return null;
  const index = sorted.findIndex((thread) => thread.threadId === threadId);
  return index < 0 ? null : Math.floor(index / PAGE_SIZE);
}

export function clampPage(page: number, total: number): number {
  return Math.min(Math.max(0, page), pageCount(total) - 1);
}

export function pageRange(page: number, total: number): { start: number; end: number } {
  const start = page * PAGE_SIZE + 1;
  return { start, end: Math.min(total, start + PAGE_SIZE - 1) };
}

// After a list load: the thread just created, else the one selected before,
// else the first in the current order, else none.
export function chooseSelection(sorted: readonly ThreadSummary[], justCreated: number | null, previous: number | null): number | null {
  const has = (id: number | null) => id !== null && sorted.some((thread) => thread.threadId === id);
  if (has(justCreated)) return justCreated;
  if (has(previous)) return previous;
  return sorted[0]?.threadId ?? null;
}

export type SelectedState = {
  failureCode: string | null;
  status: ThreadStatus | null;
  pendingHandoffId: number | null;
  retryable: boolean;
  appliedOutcome: AppliedOutcome | null;
  messageCount: number | null;
  latestPreview: string | null;
};

// From the loaded detail when there is one, else from the list's summary.
export function selectedState(summary: ThreadSummary | undefined, detail: ThreadDetail | undefined): SelectedState {
  const source = detail ?? summary;
  const preview = source?.latestMessagePreview?.trim();
  return {
    status: source?.status ?? null,
    pendingHandoffId: source?.pendingHandoffId ?? null,
    retryable: source?.retryable ?? false,
    appliedOutcome: source?.appliedOutcome ?? null,
    messageCount: source?.messageCount ?? null,
    latestPreview: preview === undefined || preview === "" ? null : preview,
    failureCode: source?.failureCode ?? null,
  };
}

// Whether the thread is being worked on in the background: waiting for the
// model, or with its handoff being applied. A handoff whose application
// stopped with a reason waits for the user's retry instead.
export function isWorkedOn(thread: Pick<ThreadSummary, "status" | "pendingHandoffId" | "failureCode">): boolean {
  if (thread.status !== "awaiting_llm") return false;
  return (thread.pendingHandoffId ?? null) === null || (thread.failureCode ?? null) === null;
}

// How often the panel reads the threads again while one is worked on.
export const POLL_INTERVAL_MS = 2000;

// The reasons the panel words for the user; any other code gets the general
// failure note with the code below it.
export const FAILURE_REASONS: ReadonlySet<string> = new Set([
  "auth.claude.missing_credentials",
  "auth.provider.missing_credentials",
  "auth.provider.required",
  "provider.unavailable",
  "provider.invalid_response",
  "provider.request_failed",
  "revision.answer_invalid",
  "revision.answer_refused",
  "revision.page_changed",
]);

// The catalogue key of the user's words for a failure code, or null for none known.
export function failureReasonKey(code: string | null): string | null {
  if (code === null || !FAILURE_REASONS.has(code)) return null;
  return `screen.wikiPage.revisionRequests.failure.${code.replace(/[._]([a-z])/g, (_, letter: string) => letter.toUpperCase())}`;
}

export function replyAllowed(state: SelectedState): boolean {
  return state.pendingHandoffId === null && (state.status === "awaiting_user" || state.status === "applied" || state.status === "failed");
}

// The key of the create-mode hint for the selected thread.
export function createTooltipKey(selected: number | null, state: SelectedState): string {
  const base = "screen.wikiPage.revisionRequests.composer.tooltip.create.";
  if (selected === null) return base + "default";
  if (state.status === null) return base + "unknown";
  if (state.pendingHandoffId !== null || state.status === "awaiting_llm") return base + "awaitingLlm";
  switch (state.status) {
    case "applied":
      return base + "applied";
    case "closed":
      return base + "closed";
    case "failed":
      return base + (state.retryable ? "failedRetryable" : "failed");
    case "open":
      return base + "open";
    case "awaiting_user":
      return base + "awaitingUser";
  }
}

export type AppliedRecord = { threadId: number | null; status: ThreadStatus | null; pendingHandoffId: number | null; notified: boolean };
export const NO_APPLIED_RECORD: AppliedRecord = { threadId: null, status: null, pendingHandoffId: null, notified: false };

// Whether to tell the page a thread was applied, and the record to keep: a
// thread that becomes applied while selected refreshes the page once, and
// selecting one applied thread after another refreshes only for the first.
export function nextAppliedRecord(
  record: AppliedRecord,
  threadId: number | null,
  state: Pick<SelectedState, "status" | "pendingHandoffId">,
): { record: AppliedRecord; notify: boolean } {
  if (threadId === null) return { record: NO_APPLIED_RECORD, notify: false };
  if (state.status === null) {
    return { record: record.threadId === threadId ? record : { ...NO_APPLIED_RECORD, threadId }, notify: false };
  }
  const sameThread = record.threadId === threadId;
  const applied = state.status === "applied" && state.pendingHandoffId === null;
  const notify = applied && (!record.notified || (sameThread && (record.status !== state.status || record.pendingHandoffId !== state.pendingHandoffId)));
  const notified = applied ? true : sameThread ? record.notified : false;
  return { record: { threadId, status: state.status, pendingHandoffId: state.pendingHandoffId, notified }, notify };
}

export function statusKey(status: ThreadStatus): string {
  const names: Record<ThreadStatus, string> = {
    open: "open",
    awaiting_llm: "awaitingLlm",
    awaiting_user: "awaitingUser",
    applied: "applied",
    closed: "closed",
    failed: "failed",
  };
  return `screen.wikiPage.revisionRequests.status.${names[status]}`;
}
