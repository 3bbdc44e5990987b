import type { MessageKey } from "../i18n/catalog";
import { useI18n } from "../i18n/I18nProvider";
import { isInShell } from "../ipc/shell";
import * as gateway from "./gateway";
import { readCreatedThreadId, readRetryResult, replyAllowed, type SelectedState, type ThreadDetail } from "./revisionRequests";
import { failureText, IDLE } from "./revisionPanelState";
import type { RevisionPanelState } from "./useRevisionPanelState";

// The panel's own actions: a new thread, a reply to the selected one and a
// retry of a stopped one. Each shows its feedback and reads the panel again;
// an answer that arrives after the concept or the selection moved on is dropped.
export function useRevisionActions(concept: string, panel: RevisionPanelState, loadedDetail: ThreadDetail | undefined, state: SelectedState) {
  const { t } = useI18n();
  const tk = (key: string, values?: Record<string, string | number>) => t(key as MessageKey, values);
  const { composer, setComposer, selected, setSelected, counters, current, justCreated, refreshBoth } = panel;
  const { setCreateFeedback, setReplyFeedback, setRetryFeedback } = panel;

  const create = () => {
    const body = composer.trim();
    if (concept === "" || body === "") return;
    // eslint-disable-next-line react-hooks/immutability -- a ref the caller hands over, which the compiler cannot see is one
    const request = ++counters.current.create;
    setCreateFeedback({ phase: "pending", message: tk("screen.wikiPage.revisionRequests.create.pending") });
    const fail = (error: unknown) =>
      setCreateFeedback({ phase: "error", message: failureText(error) ?? tk("screen.wikiPage.revisionRequests.create.errorFallback") });
    const attempt = isInShell() ? gateway.createRevisionRequest(concept, body) : Promise.reject(new Error(""));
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
    // eslint-disable-next-line react-hooks/immutability -- a ref the caller hands over, which the compiler cannot see is one
    const request = ++counters.current.reply;
    setReplyFeedback({ phase: "pending", message: tk("screen.wikiPage.revisionRequests.reply.pending") });
    const attempt = isInShell() ? gateway.replyRevisionRequest(threadId, body) : Promise.reject(new Error(""));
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
    // eslint-disable-next-line react-hooks/immutability -- a ref the caller hands over, which the compiler cannot see is one
    const request = ++counters.current.retry;
    setRetryFeedback({ phase: "pending", message: tk("screen.wikiPage.revisionRequests.retry.pending", { id: threadId }) });
    const fail = (error: unknown) =>
      setRetryFeedback({ phase: "error", message: failureText(error) ?? tk("screen.wikiPage.revisionRequests.retry.errorFallback") });
    const attempt = isInShell() ? gateway.retryRevisionRequestThread(threadId) : Promise.reject(new Error(""));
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

  return { create, reply, retry };
}
