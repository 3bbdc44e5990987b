import { useEffect, type Dispatch, type SetStateAction } from "react";
import { isInShell } from "../ipc/shell";
import { nextAppliedRecord, POLL_INTERVAL_MS, type ThreadStatus } from "./revisionRequests";
import { IDLE, type Feedback } from "./revisionPanelState";
import type { RevisionPanelState } from "./useRevisionPanelState";

// While a thread waits for the model or has its change applied, the panel
// follows it by reading again every two seconds; it stops once none does.
export function useThreadPolling(workedOn: boolean, setPollTick: Dispatch<SetStateAction<number>>) {
  useEffect(() => {
    if (!workedOn || !isInShell()) return;
    const timer = window.setInterval(() => setPollTick((count) => count + 1), POLL_INTERVAL_MS);
    return () => window.clearInterval(timer);
  }, [setPollTick, workedOn]);
}

// The composer replies when the selected thread takes a reply, and starts a
// new thread otherwise; it switches only when that changes, so the user's own
// choice of mode stands until then.
export function useComposerMode(state: RevisionPanelState, canReply: boolean, status: ThreadStatus | null) {
  const { selected, setMode, lastMode } = state;
  useEffect(() => {
    const seen = { allowed: canReply, threadId: selected, status };
    const last = lastMode.current;
    if (last !== null && last.allowed === seen.allowed && last.threadId === seen.threadId && last.status === seen.status) return;
    // eslint-disable-next-line react-hooks/immutability -- a ref the caller hands over, which the compiler cannot see is one
    lastMode.current = seen;
    setMode(canReply ? "reply" : "create");
  }, [canReply, lastMode, selected, setMode, status]);
}

// The page is told once when the selected thread's change is applied; the
// composer's word that the request was started or answered is then old news.
export function useAppliedNotice(
  state: RevisionPanelState,
  selectedStatus: ThreadStatus | null,
  pendingHandoffId: number | null,
  onApplied: (() => void) | undefined,
) {
  const { selected, appliedRecord, setCreateFeedback, setReplyFeedback } = state;
  useEffect(() => {
    const next = nextAppliedRecord(appliedRecord.current, selected, { status: selectedStatus, pendingHandoffId });
    // eslint-disable-next-line react-hooks/immutability -- a ref the caller hands over, which the compiler cannot see is one
    appliedRecord.current = next.record;
    if (!next.notify) return;
    const settled = (feedback: Feedback) => (feedback.phase === "success" ? IDLE : feedback);
    setCreateFeedback(settled);
    setReplyFeedback(settled);
    onApplied?.();
  }, [appliedRecord, selected, selectedStatus, pendingHandoffId, onApplied, setCreateFeedback, setReplyFeedback]);
}
