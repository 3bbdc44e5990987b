import { useEffect, useRef, useState } from "react";
import { type AppliedRecord, NO_APPLIED_RECORD, type SortDirection, type ThreadStatus } from "./revisionRequests";
import { type DetailState, type Feedback, IDLE } from "./revisionPanelState";

// What the revision panel has chosen and typed, with the counters that make
// its reads run again; a new concept starts it over.
export function useRevisionPanelState(concept: string) {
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
  const [createFeedback, setCreateFeedback] = useState<Feedback>(IDLE);
  const [replyFeedback, setReplyFeedback] = useState<Feedback>(IDLE);
  const [retryFeedback, setRetryFeedback] = useState<Feedback>(IDLE);

  const justCreated = useRef<number | null>(null);
  const lastMode = useRef<{ allowed: boolean; threadId: number | null; status: ThreadStatus | null } | null>(null);
  const appliedRecord = useRef<AppliedRecord>(NO_APPLIED_RECORD);
  const counters = useRef({ list: 0, detail: 0, create: 0, reply: 0, retry: 0 });
  const current = useRef({ concept, selected, direction, page });
  // eslint-disable-next-line react-hooks/refs -- keeps the latest value for callbacks and effects that outlive this render
  current.current = { concept, selected, direction, page };
  const lastConcept = useRef<string | null>(null);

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

  const refreshBoth = () => {
    setListRefresh((count) => count + 1);
    setDetailRefresh((count) => count + 1);
  };
  const clearThreadFeedback = () => {
    setReplyFeedback(IDLE);
    setRetryFeedback(IDLE);
  };

  return {
    selected,
    setSelected,
    detail,
    setDetail,
    composer,
    setComposer,
    mode,
    setMode,
    direction,
    setDirection,
    page,
    setPage,
    listRefresh,
    setListRefresh,
    detailRefresh,
    setDetailRefresh,
    pollTick,
    setPollTick,
    createFeedback,
    setCreateFeedback,
    replyFeedback,
    setReplyFeedback,
    retryFeedback,
    setRetryFeedback,
    justCreated,
    lastMode,
    appliedRecord,
    counters,
    current,
    refreshBoth,
    clearThreadFeedback,
  };
}

export type RevisionPanelState = ReturnType<typeof useRevisionPanelState>;
