import { ArrowDownWideNarrow, ArrowUpNarrowWide, ChevronLeft, ChevronRight } from "lucide-react";
import { pageCount, type SortDirection, statusKey } from "./revisionRequests";
import { formatTime, type ListState, type Translate } from "./revisionPanelState";
import type { ThreadPaging } from "./useThreadPaging";

interface RevisionThreadListProps {
  list: ListState;
  paging: ThreadPaging;
  direction: SortDirection;
  selected: number | null;
  locale: string;
  tk: Translate;
  onSelect(threadId: number): void;
  onReload(): void;
}

// The column of threads: pager, sort order and one card per thread.
export function RevisionThreadList({ list, paging, direction, selected, locale, tk, onSelect, onReload }: RevisionThreadListProps) {
  const { sorted, shownPage, pageThreads, range, toggleSort, goToPage } = paging;
  return (
    <div className="wiki-revisions__threads">
      <h4>{tk("screen.wikiPage.revisionRequests.list.title")}</h4>
      <p className="wiki-panel__note">{tk("screen.wikiPage.revisionRequests.list.copy")}</p>
      {list.phase === "success" && sorted.length > 0 && (
        <div className="wiki-revisions__toolbar">
          <div role="group" aria-label={tk("screen.wikiPage.revisionRequests.list.pagination.groupLabel")} className="wiki-revisions__pager">
            <button
              type="button"
              className="button button--icon"
              aria-label={tk("screen.wikiPage.revisionRequests.list.pagination.previous")}
              disabled={shownPage === 0}
              onClick={() => goToPage(shownPage - 1)}
            >
              <ChevronLeft aria-hidden size={14} />
            </button>
            <span aria-label={tk("screen.wikiPage.revisionRequests.list.pagination.a11ySummary", { start: range.start, end: range.end, total: sorted.length })}>
              {tk("screen.wikiPage.revisionRequests.list.pagination.summary", { start: range.start, end: range.end, total: sorted.length })}
            </span>
            <button
              type="button"
              className="button button--icon"
              aria-label={tk("screen.wikiPage.revisionRequests.list.pagination.next")}
              disabled={shownPage >= pageCount(sorted.length) - 1}
              onClick={() => goToPage(shownPage + 1)}
            >
              <ChevronRight aria-hidden size={14} />
            </button>
          </div>
          <button
            type="button"
            className="button button--icon wiki-revisions__sort"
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
          <button type="button" className="button" onClick={onReload}>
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
                onClick={() => onSelect(thread.threadId)}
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
  );
}
