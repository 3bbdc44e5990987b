import { ArrowDownWideNarrow, ArrowUpNarrowWide, ChevronLeft, ChevronRight, Info } from "lucide-react";
import { useEffect, useMemo, useRef, useState } from "react";
import { useI18n } from "../i18n/I18nProvider";
import type { MessageKey } from "../i18n/catalog";
import { errorText } from "../ipc/errors";
import { invoke } from "../ipc/invoke";
import { isInShell } from "../ipc/shell";
import {
  type AppliedRecord,
  chooseSelection,
  clampPage,
  createTooltipKey,
  failureReasonKey,
  isWorkedOn,
  nextAppliedRecord,
  NO_APPLIED_RECORD,
  PAGE_SIZE,
  pageCount,
  pageOf,
  pageRange,
  POLL_INTERVAL_MS,
  readCreatedThreadId,
  readRetryResult,
  readThreadDetail,
  readThreadList,
  replyAllowed,
  type SelectedState,
  selectedState,
  type SortDirection,
  sortThreads,
  statusKey,
  type ThreadDetail,
  type ThreadStatus,
  type ThreadSummary,
} from "./revisionRequests";

type ListState = { phase: "loading" } | { phase: "success"; threads: ThreadSummary[] } | { phase: "error"; message: string | null };
type DetailState =
  | { phase: "idle" }
  | { phase: "loading"; threadId: number }
  | { phase: "success"; detail: ThreadDetail }
  | { phase: "error"; threadId: number; message: string | null };
type Feedback = { phase: "idle" | "pending" | "success" | "error"; message: string };
const IDLE: Feedback = { phase: "idle", message: "" };

function failureText(error: unknown): string | null {
  const message = errorText(error, "");
  return message === "" ? null : message;
}

function formatTime(value: string, locale: string): string {
  const time = Date.parse(value);
  return Number.isNaN(time) ? value : new Intl.DateTimeFormat(locale, { dateStyle: "medium", timeStyle: "short" }).format(new Date(time));
}

// The threads in which the user asks for a change of the concept's body: the
// list, the selected thread's timeline, a retry box and one composer that
// starts a thread or replies to the selected one. It reads again only when
// asked to or after its own actions.
export function RevisionRequestsPanel({ conceptId, onApplied }: { conceptId: string; onApplied?: () => void }) {
  const { t, locale } = useI18n();
  const tk = (key: string, values?: Record<string, string | number>) => t(key as MessageKey, values);
  const concept = conceptId.trim();

  const [list, setList] = useState<ListState>({ phase: "loading" });
  const [selected, setSelected] = useState<number | null>(null);
  const [detail, setDetail] = useState<DetailState>({ phase: "idle" });
  const [composer, setComposer] = useState("");
  const [mode, setMode] = useState<"create" | "reply">("create");
  const [direction, setDirection] = useState<SortDirection>("desc");
  const [page, setPage] = useState(0);
  const [listRefresh, setListRefresh] = useState(0);
  const [detailRefresh, setDetailRefresh] = useState(0);
  // Counts the quiet reads while a thread is worked on in the background.
  const [pollTick, setPollTick] = useState(0);
  const listPollSeen = useRef(0);
  const detailPollSeen = useRef(0);
  const [createFeedback, setCreateFeedback] = useState<Feedback>(IDLE);
  const [replyFeedback, setReplyFeedback] = useState<Feedback>(IDLE);
  const [retryFeedback, setRetryFeedback] = useState<Feedback>(IDLE);

  const justCreated = useRef<number | null>(null);
  const lastMode = useRef<{ allowed: boolean; threadId: number | null; status: ThreadStatus | null } | null>(null);
  const appliedRecord = useRef<AppliedRecord>(NO_APPLIED_RECORD);
  const counters = useRef({ list: 0, detail: 0, create: 0, reply: 0, retry: 0 });
  const current = useRef({ concept, selected, direction, page });
  current.current = { concept, selected, direction, page };
  const lastConcept = useRef<string | null>(null);

  // A new concept starts the panel over.
  useEffect(() => {
    if (lastConcept.current === concept) return;
    lastConcept.current = concept;
    setComposer("");
    setCreateFeedback(IDLE);
    setReplyFeedback(IDLE);
    setRetryFeedback(IDLE);
    setSelected(null);
    setDetail({ phase: "idle" });
    justCreated.current = null;
    setMode("create");
    setDirection("desc");
    setPage(0);
  }, [concept]);

  useEffect(() => {
    // A poll reads again without showing the loading state or moving the selection.
    const quiet = listPollSeen.current !== pollTick;
    listPollSeen.current = pollTick;
    const request = ++counters.current.list;
    if (concept === "" || !isInShell()) {
      setList({ phase: "success", threads: [] });
      return;
    }
    if (!quiet) setList({ phase: "loading" });
    invoke("list_revision_request_threads", { conceptId: concept }).then(
      (reply) => {
        if (request !== counters.current.list || current.current.concept !== concept) return;
        let threads: ThreadSummary[];
        try {
          threads = readThreadList(reply);
        } catch (error) {
          setList({ phase: "error", message: failureText(error) });
          return;
        }
        const sorted = sortThreads(threads, current.current.direction);
        const kept = current.current.selected;
        if (quiet && (kept === null || threads.some((thread) => thread.threadId === kept))) {
          setList({ phase: "success", threads });
          return;
        }
        const choice = chooseSelection(sorted, justCreated.current, current.current.selected);
        if (choice !== null && choice === justCreated.current) justCreated.current = null;
        setList({ phase: "success", threads });
        setSelected(choice);
        setPage(pageOf(sorted, choice) ?? clampPage(current.current.page, sorted.length));
      },
      (error: unknown) => {
        if (request !== counters.current.list || current.current.concept !== concept) return;
        setList({ phase: "error", message: failureText(error) });
      },
    );
  }, [concept, listRefresh, pollTick]);

  useEffect(() => {
    const quiet = detailPollSeen.current !== pollTick;
    detailPollSeen.current = pollTick;
    const request = ++counters.current.detail;
    if (selected === null || !isInShell()) {
      setDetail({ phase: "idle" });
      return;
    }
    const threadId = selected;
    if (!quiet) setDetail({ phase: "loading", threadId });
    const stillCurrent = () => request === counters.current.detail && current.current.selected === threadId && current.current.concept === concept;
    invoke("fetch_revision_request_thread", { threadId }).then(
      (reply) => {
        if (!stillCurrent()) return;
        try {
          const read = readThreadDetail(reply);
          setDetail(read === null ? { phase: "error", threadId, message: null } : { phase: "success", detail: read });
        } catch (error) {
          setDetail({ phase: "error", threadId, message: failureText(error) });
        }
      },
      (error: unknown) => {
        if (stillCurrent()) setDetail({ phase: "error", threadId, message: failureText(error) });
      },
    );
  }, [selected, detailRefresh, concept, pollTick]);

  const threads = useMemo(() => (list.phase === "success" ? list.threads : []), [list]);
  const sorted = useMemo(() => sortThreads(threads, direction), [threads, direction]);
  const summary = threads.find((thread) => thread.threadId === selected);
  const loadedDetail = detail.phase === "success" && detail.detail.threadId === selected ? detail.detail : undefined;
  const state = selectedState(summary, loadedDetail);
  const canReply = selected !== null && replyAllowed(state);

  // While a thread waits for the model or has its change applied, the panel
  // follows it by reading again every two seconds; it stops once none does.
  const workedOn = threads.some(isWorkedOn) || (loadedDetail !== undefined && isWorkedOn(loadedDetail));
  useEffect(() => {
    if (!workedOn || !isInShell()) return;
    const timer = window.setInterval(() => setPollTick((count) => count + 1), POLL_INTERVAL_MS);
    return () => window.clearInterval(timer);
  }, [workedOn]);

  useEffect(() => {
    const seen = { allowed: canReply, threadId: selected, status: state.status };
    const last = lastMode.current;
    if (last !== null && last.allowed === seen.allowed && last.threadId === seen.threadId && last.status === seen.status) return;
    lastMode.current = seen;
    setMode(canReply ? "reply" : "create");
  }, [canReply, selected, state.status]);

  const { status: selectedStatus, pendingHandoffId } = state;
  useEffect(() => {
    const next = nextAppliedRecord(appliedRecord.current, selected, { status: selectedStatus, pendingHandoffId });
    appliedRecord.current = next.record;
    if (next.notify) onApplied?.();
  }, [selected, selectedStatus, pendingHandoffId, onApplied]);

  const select = (threadId: number) => {
    if (threadId === selected) return;
    setSelected(threadId);
    setReplyFeedback(IDLE);
    setRetryFeedback(IDLE);
  };
  const refreshBoth = () => {
    setListRefresh((count) => count + 1);
    setDetailRefresh((count) => count + 1);
  };

  const anyPending = createFeedback.phase === "pending" || replyFeedback.phase === "pending" || retryFeedback.phase === "pending";
  const loading = list.phase === "loading" || detail.phase === "loading";

  const create = () => {
    const body = composer.trim();
    if (concept === "" || body === "") return;
    const request = ++counters.current.create;
    setCreateFeedback({ phase: "pending", message: tk("screen.wikiPage.revisionRequests.create.pending") });
    const fail = (error: unknown) =>
      setCreateFeedback({ phase: "error", message: failureText(error) ?? tk("screen.wikiPage.revisionRequests.create.errorFallback") });
    const attempt = isInShell() ? invoke("create_revision_request", { body, conceptId: concept }) : Promise.reject(new Error(""));
    attempt.then(
      (reply) => {
        if (request !== counters.current.create || current.current.concept !== concept) return;
        const threadId = readCreatedThreadId(reply);
        if (threadId === null) {
          fail(null);
          return;
        }
        justCreated.current = threadId;
        setComposer("");
        setCreateFeedback({ phase: "success", message: tk("screen.wikiPage.revisionRequests.create.success", { id: threadId }) });
        setSelected(threadId);
        setReplyFeedback(IDLE);
        setRetryFeedback(IDLE);
        refreshBoth();
      },
      (error: unknown) => {
        if (request === counters.current.create && current.current.concept === concept) fail(error);
      },
    );
  };

  const reply = () => {
    const body = composer.trim();
    if (loadedDetail === undefined || !replyAllowed(state) || body === "") return;
    const threadId = loadedDetail.threadId;
    const request = ++counters.current.reply;
    setReplyFeedback({ phase: "pending", message: tk("screen.wikiPage.revisionRequests.reply.pending") });
    const attempt = isInShell() ? invoke("reply_revision_request", { body, threadId }) : Promise.reject(new Error(""));
    attempt.then(
      () => {
        if (request !== counters.current.reply || current.current.selected !== threadId) return;
        setComposer("");
        setReplyFeedback({ phase: "success", message: tk("screen.wikiPage.revisionRequests.reply.success", { id: threadId }) });
        refreshBoth();
      },
      (error: unknown) => {
        if (request !== counters.current.reply || current.current.selected !== threadId) return;
        setReplyFeedback({ phase: "error", message: failureText(error) ?? tk("screen.wikiPage.revisionRequests.reply.errorFallback") });
      },
    );
  };

  const retry = () => {
    if (selected === null || !state.retryable) return;
    const threadId = selected;
    const request = ++counters.current.retry;
    setRetryFeedback({ phase: "pending", message: tk("screen.wikiPage.revisionRequests.retry.pending", { id: threadId }) });
    const fail = (error: unknown) =>
      setRetryFeedback({ phase: "error", message: failureText(error) ?? tk("screen.wikiPage.revisionRequests.retry.errorFallback") });
    const attempt = isInShell() ? invoke("retry_revision_request_thread", { threadId }) : Promise.reject(new Error(""));
    attempt.then(
      (answer) => {
        if (request !== counters.current.retry || current.current.selected !== threadId) return;
        let enqueued: boolean;
        try {
          enqueued = readRetryResult(answer);
        } catch (error) {
          fail(error);
          return;
        }
        if (!enqueued) {
          fail(null);
          return;
        }
        setRetryFeedback({ phase: "success", message: tk("screen.wikiPage.revisionRequests.retry.success", { id: threadId }) });
        refreshBoth();
      },
      (error: unknown) => {
        if (request === counters.current.retry && current.current.selected === threadId) fail(error);
      },
    );
  };

  const toggleSort = () => {
    const next = direction === "desc" ? "asc" : "desc";
    setDirection(next);
    setPage(pageOf(sortThreads(threads, next), selected) ?? 0);
  };
  const goToPage = (target: number) => {
    setPage(target);
    const onPage = sorted.slice(target * PAGE_SIZE, (target + 1) * PAGE_SIZE);
    if (selected !== null && !onPage.some((thread) => thread.threadId === selected)) {
      setSelected(null);
      setReplyFeedback(IDLE);
      setRetryFeedback(IDLE);
    }
  };

  const shownPage = clampPage(page, sorted.length);
  const pageThreads = sorted.slice(shownPage * PAGE_SIZE, (shownPage + 1) * PAGE_SIZE);
  const range = pageRange(shownPage, sorted.length);
  const replyMode = mode === "reply" && canReply;
  const composerEnabled = replyMode ? loadedDetail !== undefined && replyFeedback.phase !== "pending" : createFeedback.phase !== "pending";
  const sendPending = createFeedback.phase === "pending" || replyFeedback.phase === "pending";
  const tooltip = replyMode
    ? tk(
        detail.phase === "loading"
          ? "screen.wikiPage.revisionRequests.composer.tooltip.reply.loading"
          : detail.phase === "error"
            ? "screen.wikiPage.revisionRequests.composer.tooltip.reply.reload"
            : "screen.wikiPage.revisionRequests.composer.tooltip.reply.ready",
        { id: selected ?? 0 },
      )
    : tk(createTooltipKey(selected, state), { id: selected ?? 0 });
  const composerFeedback = replyFeedback.phase !== "idle" ? replyFeedback : createFeedback;
  const showRetry = selected !== null && (state.retryable || retryFeedback.phase !== "idle");

  return (
    <section className="wiki-panel wiki-revisions" aria-labelledby="wiki-revisions-title">
      <div className="wiki-panel__heading">
        <div>
          <h3 id="wiki-revisions-title">{tk("screen.wikiPage.revisionRequests.title")}</h3>
          <span className="wiki-panel__note">{tk("screen.wikiPage.revisionRequests.hint")}</span>
        </div>
        <button
          type="button"
          className="wiki-button wiki-revisions__refresh"
          disabled={loading || anyPending}
          onClick={() => {
            refreshBoth();
            setCreateFeedback(IDLE);
            setReplyFeedback(IDLE);
            setRetryFeedback(IDLE);
          }}
        >
          {tk(loading ? "screen.wikiPage.revisionRequests.refresh.pending" : "screen.wikiPage.revisionRequests.refresh.action")}
        </button>
      </div>

      <div className="wiki-revisions__columns">
        <div className="wiki-revisions__threads">
          <h4>{tk("screen.wikiPage.revisionRequests.list.title")}</h4>
          <p className="wiki-panel__note">{tk("screen.wikiPage.revisionRequests.list.copy")}</p>
          {list.phase === "success" && sorted.length > 0 && (
            <div className="wiki-revisions__toolbar">
              <div role="group" aria-label={tk("screen.wikiPage.revisionRequests.list.pagination.groupLabel")} className="wiki-revisions__pager">
                <button
                  type="button"
                  className="wiki-button wiki-button--icon"
                  aria-label={tk("screen.wikiPage.revisionRequests.list.pagination.previous")}
                  disabled={shownPage === 0}
                  onClick={() => goToPage(shownPage - 1)}
                >
                  <ChevronLeft aria-hidden size={14} />
                </button>
                <span
                  aria-label={tk("screen.wikiPage.revisionRequests.list.pagination.a11ySummary", { start: range.start, end: range.end, total: sorted.length })}
                >
                  {tk("screen.wikiPage.revisionRequests.list.pagination.summary", { start: range.start, end: range.end, total: sorted.length })}
                </span>
                <button
                  type="button"
                  className="wiki-button wiki-button--icon"
                  aria-label={tk("screen.wikiPage.revisionRequests.list.pagination.next")}
                  disabled={shownPage >= pageCount(sorted.length) - 1}
                  onClick={() => goToPage(shownPage + 1)}
                >
                  <ChevronRight aria-hidden size={14} />
                </button>
              </div>
              <button
                type="button"
                className="wiki-button wiki-button--icon wiki-revisions__sort"
                aria-pressed={direction === "asc"}
                aria-label={tk(`screen.wikiPage.revisionRequests.list.sort.toggle.${direction}`)}
                title={tk(`screen.wikiPage.revisionRequests.list.sort.toggle.${direction}`)}
                onClick={toggleSort}
              >
                {direction === "desc" ? <ArrowDownWideNarrow aria-hidden size={14} /> : <ArrowUpNarrowWide aria-hidden size={14} />}
              </button>
            </div>
          )}
          {list.phase === "loading" && <p className="wiki-status">{tk("screen.wikiPage.revisionRequests.list.loading")}</p>}
          {list.phase === "error" && (
            <div className="wiki-alert wiki-revisions__error" role="alert">
              <span>{list.message ?? tk("screen.wikiPage.revisionRequests.list.errorFallback")}</span>
              <button type="button" className="wiki-button" onClick={() => setListRefresh((count) => count + 1)}>
                {tk("screen.wikiPage.error.retry")}
              </button>
            </div>
          )}
          {list.phase === "success" && sorted.length === 0 && <p className="wiki-status">{tk("screen.wikiPage.revisionRequests.list.empty")}</p>}
          {list.phase === "success" && pageThreads.length > 0 && (
            <ul className="wiki-revisions__list">
              {pageThreads.map((thread) => (
                <li key={thread.threadId}>
                  <button
                    type="button"
                    className="wiki-revisions__card"
                    data-thread-id={thread.threadId}
                    aria-pressed={thread.threadId === selected}
                    onClick={() => select(thread.threadId)}
                  >
                    <span className="wiki-revisions__card-head">
                      <strong>{tk("screen.wikiPage.revisionRequests.thread.label", { id: thread.threadId })}</strong>
                      <span className="wiki-revisions__badge" data-status={thread.status}>
                        {tk(statusKey(thread.status))}
                      </span>
                    </span>
                    <span className="wiki-panel__note">
                      {tk("screen.wikiPage.revisionRequests.thread.updatedAt", { timestamp: formatTime(thread.updatedAt, locale) })}
                    </span>
                    {thread.messageCount !== undefined && (
                      <span className="wiki-panel__note">{tk("screen.wikiPage.revisionRequests.thread.messageCount", { count: thread.messageCount })}</span>
                    )}
                    {thread.pendingHandoffId != null && (
                      <span className="wiki-panel__note">{tk("screen.wikiPage.revisionRequests.thread.pendingHandoff", { id: thread.pendingHandoffId })}</span>
                    )}
                    {thread.appliedOutcome != null && (
                      <span className="wiki-panel__note">
                        {tk("screen.wikiPage.revisionRequests.thread.appliedHandoff", { id: thread.appliedOutcome.handoffId })}
                      </span>
                    )}
                    {thread.latestMessagePreview != null && thread.latestMessagePreview.trim() !== "" && (
                      <span className="wiki-revisions__preview">{thread.latestMessagePreview.trim()}</span>
                    )}
                    {thread.appliedOutcome != null && <span className="wiki-revisions__preview">{thread.appliedOutcome.appliedSummary}</span>}
                  </button>
                </li>
              ))}
            </ul>
          )}
        </div>

        <div className="wiki-revisions__timeline">
          <h4>{tk("screen.wikiPage.revisionRequests.thread.title")}</h4>
          <p className="wiki-panel__note">{tk("screen.wikiPage.revisionRequests.thread.copy")}</p>
          {selected === null && (
            <p className="wiki-status">
              {tk(sorted.length === 0 ? "screen.wikiPage.revisionRequests.thread.empty" : "screen.wikiPage.revisionRequests.thread.select")}
            </p>
          )}
          {detail.phase === "loading" && <p className="wiki-status">{tk("screen.wikiPage.revisionRequests.thread.loading", { id: detail.threadId })}</p>}
          {detail.phase === "error" && (
            <div className="wiki-alert wiki-revisions__detail-error" role="alert">
              <span>{detail.message ?? tk("screen.wikiPage.revisionRequests.thread.errorFallback")}</span>
              <button type="button" className="wiki-button" onClick={() => setDetailRefresh((count) => count + 1)}>
                {tk("screen.wikiPage.error.retry")}
              </button>
            </div>
          )}
          {loadedDetail !== undefined && <ThreadView detail={loadedDetail} state={state} locale={locale} tk={tk} />}
        </div>
      </div>

      {showRetry && (
        <div className="wiki-status-block wiki-revisions__retry">
          <p className="wiki-status-block__title">{tk("screen.wikiPage.revisionRequests.retry.title")}</p>
          <p>
            {state.pendingHandoffId !== null
              ? tk("screen.wikiPage.revisionRequests.retry.pendingHandoffCopy", { id: state.pendingHandoffId })
              : tk("screen.wikiPage.revisionRequests.retry.failedCopy")}
          </p>
          <button type="button" className="wiki-button wiki-revisions__retry-action" disabled={loading || anyPending} onClick={retry}>
            {tk(retryFeedback.phase === "pending" ? "screen.wikiPage.revisionRequests.retry.pendingAction" : "screen.wikiPage.revisionRequests.retry.action")}
          </button>
          {retryFeedback.phase !== "idle" && <FeedbackLine feedback={retryFeedback} kind="retry" />}
        </div>
      )}

      <div className="wiki-revisions__composer">
        <div className="wiki-revisions__composer-head">
          <label htmlFor="wiki-revisions-composer">{tk("screen.wikiPage.revisionRequests.composer.label")}</label>
          {canReply && selected !== null ? (
            <div className="wiki-revisions__modes" role="group">
              <button
                type="button"
                className="wiki-button"
                aria-pressed={replyMode}
                aria-label={tk("screen.wikiPage.revisionRequests.composer.modeSwitch.reply", { id: selected })}
                onClick={() => setMode("reply")}
              >
                {tk("screen.wikiPage.revisionRequests.composer.pill.reply", { id: selected })}
              </button>
              <button
                type="button"
                className="wiki-button"
                aria-pressed={!replyMode}
                aria-label={tk("screen.wikiPage.revisionRequests.composer.modeSwitch.create")}
                onClick={() => setMode("create")}
              >
                {tk("screen.wikiPage.revisionRequests.composer.pill.create")}
              </button>
            </div>
          ) : (
            <span className="wiki-revisions__pill">{tk("screen.wikiPage.revisionRequests.composer.pill.create")}</span>
          )}
          <span
            className="wiki-info"
            role="img"
            tabIndex={0}
            aria-label={`${tk("screen.wikiPage.revisionRequests.composer.tooltipLabel")}: ${tooltip}`}
            title={tooltip}
          >
            <Info aria-hidden size={13} />
          </span>
        </div>
        <textarea
          id="wiki-revisions-composer"
          className="wiki-revisions__input"
          rows={4}
          value={composer}
          disabled={!composerEnabled}
          placeholder={tk(
            replyMode ? "screen.wikiPage.revisionRequests.composer.placeholder.reply" : "screen.wikiPage.revisionRequests.composer.placeholder.create",
          )}
          onChange={(event) => setComposer(event.target.value)}
        />
        <button
          type="button"
          className="wiki-button wiki-button--primary wiki-revisions__send"
          disabled={!composerEnabled || composer.trim() === ""}
          onClick={replyMode ? reply : create}
        >
          {replyMode
            ? tk(sendPending ? "screen.wikiPage.revisionRequests.reply.pendingAction" : "screen.wikiPage.revisionRequests.reply.action", { id: selected ?? 0 })
            : tk(sendPending ? "screen.wikiPage.revisionRequests.create.pendingAction" : "screen.wikiPage.revisionRequests.create.action")}
        </button>
        {composerFeedback.phase !== "idle" && <FeedbackLine feedback={composerFeedback} kind="composer" />}
      </div>
    </section>
  );
}

function FeedbackLine({ feedback, kind }: { feedback: Feedback; kind: string }) {
  return (
    <div className="wiki-feedback" data-phase={feedback.phase} data-feedback={kind} role={feedback.phase === "error" ? "alert" : "status"}>
      <span>{feedback.message}</span>
    </div>
  );
}

function ThreadView({
  detail,
  state,
  locale,
  tk,
}: {
  detail: ThreadDetail;
  state: SelectedState;
  locale: string;
  tk: (key: string, values?: Record<string, string | number>) => string;
}) {
  const stopped = detail.status === "awaiting_llm" && !isWorkedOn(detail);
  const note =
    detail.status === "awaiting_llm"
      ? stopped
        ? "failedRetryable"
        : "awaitingLlm"
      : detail.status === "awaiting_user"
        ? "awaitingUser"
        : detail.status === "applied"
          ? "applied"
          : detail.status === "failed"
            ? state.retryable
              ? "failedRetryable"
              : "failed"
            : null;
  const outcome = state.appliedOutcome;
  return (
    <div className="wiki-revisions__thread" data-thread-id={detail.threadId} data-status={detail.status}>
      <div className="wiki-revisions__card-head">
        <strong>{tk("screen.wikiPage.revisionRequests.thread.label", { id: detail.threadId })}</strong>
        <span className="wiki-revisions__badge" data-status={detail.status}>
          {tk(statusKey(detail.status))}
        </span>
        <span className="wiki-panel__note">{tk("screen.wikiPage.revisionRequests.thread.updatedAt", { timestamp: formatTime(detail.updatedAt, locale) })}</span>
      </div>
      {note !== null && <p className="wiki-revisions__note">{tk(`screen.wikiPage.revisionRequests.thread.note.${note}`)}</p>}
      {state.failureCode !== null && (detail.status === "failed" || stopped) && (
        <p className="wiki-alert wiki-revisions__failure" data-failure-code={state.failureCode}>
          <span>{tk(failureReasonKey(state.failureCode) ?? "screen.wikiPage.revisionRequests.failure.unknown")}</span>
          <code>{state.failureCode}</code>
        </p>
      )}
      {(state.messageCount !== null || state.latestPreview !== null) && (
        <div className="wiki-status-block">
          {state.messageCount !== null && <p>{tk("screen.wikiPage.revisionRequests.thread.messageCount", { count: state.messageCount })}</p>}
          {state.latestPreview !== null && <p className="wiki-revisions__preview">{state.latestPreview}</p>}
        </div>
      )}
      {state.pendingHandoffId !== null && (
        <div className="wiki-status-block">
          <p className="wiki-status-block__title">{tk("screen.wikiPage.revisionRequests.thread.pendingHandoff", { id: state.pendingHandoffId })}</p>
          <p>{tk("screen.wikiPage.revisionRequests.thread.pendingHandoffCopy", { id: state.pendingHandoffId })}</p>
        </div>
      )}
      {outcome !== null && (
        <div className="wiki-status-block wiki-revisions__outcome">
          <p className="wiki-status-block__title">{tk("screen.wikiPage.revisionRequests.appliedOutcome.title")}</p>
          <dl>
            <dt>{tk("screen.wikiPage.revisionRequests.appliedOutcome.appliedSummary")}</dt>
            <dd>{outcome.appliedSummary}</dd>
            <dt>{tk("screen.wikiPage.revisionRequests.appliedOutcome.rationaleSummary")}</dt>
            <dd>{outcome.rationaleSummary}</dd>
            <dt>{tk("screen.wikiPage.revisionRequests.appliedOutcome.proposedBy")}</dt>
            <dd>{tk(`screen.wikiPage.revisionRequests.author.${outcome.proposedBy}`)}</dd>
            <dt>{tk("screen.wikiPage.revisionRequests.appliedOutcome.handoffId")}</dt>
            <dd>#{outcome.handoffId}</dd>
            <dt>{tk("screen.wikiPage.revisionRequests.appliedOutcome.createdAt")}</dt>
            <dd>{formatTime(outcome.createdAt, locale)}</dd>
            {outcome.appliedAt !== null && (
              <>
                <dt>{tk("screen.wikiPage.revisionRequests.appliedOutcome.appliedAt")}</dt>
                <dd>{formatTime(outcome.appliedAt, locale)}</dd>
              </>
            )}
          </dl>
        </div>
      )}
      {detail.messages.length === 0 ? (
        <p className="wiki-status">{tk("screen.wikiPage.revisionRequests.thread.noMessages")}</p>
      ) : (
        <ol className="wiki-revisions__messages">
          {detail.messages.map((message) => (
            <li key={message.messageId} className="wiki-revisions__message" data-role={message.authorRole}>
              <span className="wiki-revisions__message-head">
                <strong>{tk(`screen.wikiPage.revisionRequests.author.${message.authorRole}`)}</strong>
                <span className="wiki-panel__note">{formatTime(message.createdAt, locale)}</span>
              </span>
              <p className="wiki-revisions__body">{message.body}</p>
            </li>
          ))}
        </ol>
      )}
    </div>
  );
}
