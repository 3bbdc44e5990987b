import { isWorkedOn, failureReasonKey, statusKey, type SelectedState, type ThreadDetail } from "./revisionRequests";
import { type Feedback, formatTime, type Translate } from "./revisionPanelState";

export function FeedbackLine({ feedback, kind }: { feedback: Feedback; kind: string }) {
  return (
    <div className="wiki-feedback" data-phase={feedback.phase} data-feedback={kind} role={feedback.phase === "error" ? "alert" : "status"}>
      <span>{feedback.message}</span>
    </div>
  );
}

export function ThreadView({ detail, state, locale, tk }: { detail: ThreadDetail; state: SelectedState; locale: string; tk: Translate }) {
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
