import { Info } from "lucide-react";
import { FeedbackLine } from "./RevisionThreadView";
import type { Feedback, Translate } from "./revisionPanelState";

interface RevisionComposerProps {
  tk: Translate;
  selected: number | null;
  canReply: boolean;
  replyMode: boolean;
  composer: string;
  composerEnabled: boolean;
  sendPending: boolean;
  tooltip: string;
  feedback: Feedback;
  onModeChange(mode: "create" | "reply"): void;
  onComposerChange(text: string): void;
  onSend(): void;
}

// The one composer: it starts a thread, or replies to the selected one.
export function RevisionComposer(props: RevisionComposerProps) {
  const { tk, selected, canReply, replyMode, composer, composerEnabled, sendPending, tooltip } = props;
  const composerFeedback = props.feedback;
  return (
    <div className="wiki-revisions__composer">
      <div className="wiki-revisions__composer-head">
        <label htmlFor="wiki-revisions-composer">{tk("screen.wikiPage.revisionRequests.composer.label")}</label>
        {canReply && selected !== null ? (
          <div className="wiki-revisions__modes" role="group">
            <button
              type="button"
              className="button"
              aria-pressed={replyMode}
              aria-label={tk("screen.wikiPage.revisionRequests.composer.modeSwitch.reply", { id: selected })}
              onClick={() => props.onModeChange("reply")}
            >
              {tk("screen.wikiPage.revisionRequests.composer.pill.reply", { id: selected })}
            </button>
            <button
              type="button"
              className="button"
              aria-pressed={!replyMode}
              aria-label={tk("screen.wikiPage.revisionRequests.composer.modeSwitch.create")}
              onClick={() => props.onModeChange("create")}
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
        onChange={(event) => props.onComposerChange(event.target.value)}
      />
      <button
        type="button"
        className="button button--primary wiki-revisions__send"
        disabled={!composerEnabled || composer.trim() === ""}
        onClick={props.onSend}
      >
        {replyMode
          ? tk(sendPending ? "screen.wikiPage.revisionRequests.reply.pendingAction" : "screen.wikiPage.revisionRequests.reply.action", { id: selected ?? 0 })
          : tk(sendPending ? "screen.wikiPage.revisionRequests.create.pendingAction" : "screen.wikiPage.revisionRequests.create.action")}
      </button>
      {composerFeedback.phase !== "idle" && <FeedbackLine feedback={composerFeedback} kind="composer" />}
    </div>
  );
}
