import { useMemo } from "react";
import { useI18n } from "../i18n/I18nProvider";
import type { MessageKey } from "../i18n/catalog";
import { createTooltipKey, isWorkedOn, replyAllowed, selectedState } from "./revisionRequests";
import { IDLE } from "./revisionPanelState";
import { RevisionComposer } from "./RevisionComposer";
import { RevisionThreadList } from "./RevisionThreadList";
import { FeedbackLine, ThreadView } from "./RevisionThreadView";
import { useRevisionActions } from "./useRevisionActions";
import { useRevisionPanelState } from "./useRevisionPanelState";
import { useAppliedNotice, useComposerMode, useThreadPolling } from "./useThreadFollowing";
import { useThreadPaging } from "./useThreadPaging";
import { useThreadDetail, useThreadList } from "./useThreadReads";

// The threads in which the user asks for a change of the concept's body: the
// list, the selected thread's timeline, a retry box and one composer that
// starts a thread or replies to the selected one. It reads again only when
// asked to or after its own actions.
export function RevisionRequestsPanel({ conceptId, onApplied }: { conceptId: string; onApplied?: () => void }) {
  const { t, locale } = useI18n();
  const tk = (key: string, values?: Record<string, string | number>) => t(key as MessageKey, values);
  const concept = conceptId.trim();

  const panel = useRevisionPanelState(concept);
  const list = useThreadList(concept, panel);
  useThreadDetail(concept, panel);
  const { selected, setSelected, detail, mode, direction, composer, createFeedback, replyFeedback, retryFeedback } = panel;
  const { refreshBoth, setCreateFeedback, setReplyFeedback, setRetryFeedback } = panel;

  const threads = useMemo(() => (list.phase === "success" ? list.threads : []), [list]);
  const paging = useThreadPaging(panel, threads);
  const { sorted } = paging;
  const summary = threads.find((thread) => thread.threadId === selected);
  const loadedDetail = detail.phase === "success" && detail.detail.threadId === selected ? detail.detail : undefined;
  const state = selectedState(summary, loadedDetail);
  const canReply = selected !== null && replyAllowed(state);

  const workedOn = threads.some(isWorkedOn) || (loadedDetail !== undefined && isWorkedOn(loadedDetail));
  useThreadPolling(workedOn, panel.setPollTick);
  useComposerMode(panel, canReply, state.status);
  useAppliedNotice(panel, state.status, state.pendingHandoffId, onApplied);
  const { create, reply, retry } = useRevisionActions(concept, panel, loadedDetail, state);

  const select = (threadId: number) => {
    if (threadId === selected) return;
    setSelected(threadId);
    setReplyFeedback(IDLE);
    setRetryFeedback(IDLE);
  };

  const anyPending = createFeedback.phase === "pending" || replyFeedback.phase === "pending" || retryFeedback.phase === "pending";
  const loading = list.phase === "loading" || detail.phase === "loading";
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
          className="button wiki-revisions__refresh"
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
        <RevisionThreadList
          list={list}
          paging={paging}
          direction={direction}
          selected={selected}
          locale={locale}
          tk={tk}
          onSelect={select}
          onReload={() => panel.setListRefresh((count) => count + 1)}
        />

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
              <button type="button" className="button" onClick={() => panel.setDetailRefresh((count) => count + 1)}>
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
          <button type="button" className="button wiki-revisions__retry-action" disabled={loading || anyPending} onClick={retry}>
            {tk(retryFeedback.phase === "pending" ? "screen.wikiPage.revisionRequests.retry.pendingAction" : "screen.wikiPage.revisionRequests.retry.action")}
          </button>
          {retryFeedback.phase !== "idle" && <FeedbackLine feedback={retryFeedback} kind="retry" />}
        </div>
      )}

      <RevisionComposer
        tk={tk}
        selected={selected}
        canReply={canReply}
        replyMode={replyMode}
        composer={composer}
        composerEnabled={composerEnabled}
        sendPending={sendPending}
        tooltip={tooltip}
        feedback={composerFeedback}
        onModeChange={panel.setMode}
        onComposerChange={panel.setComposer}
        onSend={replyMode ? reply : create}
      />
    </section>
  );
}
