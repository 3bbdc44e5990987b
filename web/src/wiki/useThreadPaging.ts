import { useMemo } from "react";
import { clampPage, PAGE_SIZE, pageOf, pageRange, sortThreads, type ThreadSummary } from "./revisionRequests";
import { IDLE } from "./revisionPanelState";
import type { RevisionPanelState } from "./useRevisionPanelState";

// The threads in their sort order, a page at a time. Turning to a page that
// does not show the selected thread lets go of it.
export function useThreadPaging(panel: RevisionPanelState, threads: ThreadSummary[]) {
  const { direction, setDirection, page, setPage, selected, setSelected, setReplyFeedback, setRetryFeedback } = panel;
  const sorted = useMemo(() => sortThreads(threads, direction), [threads, direction]);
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
  return { sorted, shownPage, pageThreads, range, toggleSort, goToPage };
}

export type ThreadPaging = ReturnType<typeof useThreadPaging>;
