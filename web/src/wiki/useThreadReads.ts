import { useEffect, useRef, useState } from "react";
import { isInShell } from "../ipc/shell";
import * as gateway from "./gateway";
import { chooseSelection, clampPage, pageOf, readThreadDetail, readThreadList, sortThreads, type ThreadSummary } from "./revisionRequests";
import { failureText, type ListState } from "./revisionPanelState";
import type { RevisionPanelState } from "./useRevisionPanelState";

// The concept's threads, read when the concept changes, on request and on
// every poll. A poll reads again without showing the loading state or moving
// the selection.
export function useThreadList(concept: string, state: RevisionPanelState) {
  const { listRefresh, pollTick, counters, current, justCreated, setSelected, setPage } = state;
  const [list, setList] = useState<ListState>({ phase: "loading" });
  const pollSeen = useRef(0);
  // eslint-disable-next-line react-hooks/immutability -- a ref the caller hands over, which the compiler cannot see is one
  useEffect(() => {
    const quiet = pollSeen.current !== pollTick;
    pollSeen.current = pollTick;
    // eslint-disable-next-line react-hooks/immutability -- a ref the caller hands over, which the compiler cannot see is one
    const request = ++counters.current.list;
    if (concept === "" || !isInShell()) {
      // eslint-disable-next-line react-hooks/set-state-in-effect -- resets with the input it follows, in the same commit as before
      setList({ phase: "success", threads: [] });
      return;
    }
    if (!quiet) setList({ phase: "loading" });
    gateway.listRevisionRequestThreads(concept).then(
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
  }, [concept, listRefresh, pollTick, counters, current, justCreated, setPage, setSelected]);
  return list;
}

// The selected thread's timeline, read when the selection changes, on
// request and on every poll (quietly, like the list).
export function useThreadDetail(concept: string, state: RevisionPanelState) {
  const { selected, detailRefresh, pollTick, counters, current, setDetail } = state;
  const pollSeen = useRef(0);
  // eslint-disable-next-line react-hooks/immutability -- a ref the caller hands over, which the compiler cannot see is one
  useEffect(() => {
    const quiet = pollSeen.current !== pollTick;
    pollSeen.current = pollTick;
    // eslint-disable-next-line react-hooks/immutability -- a ref the caller hands over, which the compiler cannot see is one
    const request = ++counters.current.detail;
    if (selected === null || !isInShell()) {
      setDetail({ phase: "idle" });
      return;
    }
    const threadId = selected;
    if (!quiet) setDetail({ phase: "loading", threadId });
    const stillCurrent = () => request === counters.current.detail && current.current.selected === threadId && current.current.concept === concept;
    gateway.fetchRevisionRequestThread(threadId).then(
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
  }, [selected, detailRefresh, concept, pollTick, counters, current, setDetail]);
}
