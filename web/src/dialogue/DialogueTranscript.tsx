import { useVirtualizer } from "@tanstack/react-virtual";
import { ChevronDown, ChevronRight } from "lucide-react";
import { memo, useEffect, useMemo, useRef, useState } from "react";
import { useI18n } from "../i18n/I18nProvider";
import { ANSWER_INLINE } from "../markdown/blocks";
import { renderBlocks } from "../markdown/MarkdownBlocks";
import type { ExchangeRecord } from "./model";
import type { Transcript } from "./useTranscript";

interface DialogueTranscriptProps {
  sessionId: string | null;
  transcript: Transcript;
  // The query of the turn in flight and its streamed answer so far.
  pendingQuery: string | null;
  preview: string;
  submitting: boolean;
  onRetry(): void;
  openConcept(conceptId: string): void;
  openLink(href: string): void;
}

// The session's exchanges in a virtual list that follows the newest one, with
// the turn in flight below them.
export function DialogueTranscript({ sessionId, transcript, pendingQuery, preview, submitting, onRetry, openConcept, openLink }: DialogueTranscriptProps) {
  const { t } = useI18n();
  const [referencesExpanded, setReferencesExpanded] = useState(true);
  const exchanges = transcript.phase === "success" ? transcript.exchanges : [];
  const showPending = submitting && pendingQuery !== null;
  const count = exchanges.length + (showPending ? 1 : 0);
  const scroller = useRef<HTMLDivElement>(null);
  // eslint-disable-next-line react-hooks/incompatible-library -- TanStack Virtual's virtualizer cannot be memoized; this component is left uncompiled
  const virtualizer = useVirtualizer({
    count,
    getScrollElement: () => scroller.current,
    estimateSize: () => 180,
    overscan: 4,
    getItemKey: (index) => (index < exchanges.length ? exchanges[index].id : "pending"),
  });

  useEffect(() => {
    if (count === 0) return;
    const frame = requestAnimationFrame(() => virtualizer.scrollToIndex(count - 1, { align: "end" }));
    return () => cancelAnimationFrame(frame);
  }, [transcript, pendingQuery, preview, submitting, count, virtualizer]);

  let body;
  if (sessionId === null && !showPending) body = <p className="dialogue-state">{t("screen.dialogue.transcript.unselected")}</p>;
  else if (transcript.phase === "loading" && !showPending) body = <p className="dialogue-state">{t("screen.dialogue.transcript.loading")}</p>;
  else if (transcript.phase === "error") {
    body = (
      <div className="dialogue-state dialogue-state--error" role="alert">
        <p className="dialogue-state__title">{t("screen.dialogue.transcript.error")}</p>
        {transcript.message !== null && <p className="dialogue-state__message">{transcript.message}</p>}
        <button type="button" className="button" onClick={onRetry}>
          {t("screen.dialogue.transcript.retry")}
        </button>
      </div>
    );
  } else if (count === 0) body = <p className="dialogue-state">{t("screen.dialogue.transcript.empty")}</p>;
  else {
    body = (
      <div className="dialogue-transcript__rows" style={{ height: virtualizer.getTotalSize() }}>
        {virtualizer.getVirtualItems().map((item) => (
          <div
            key={item.key}
            ref={virtualizer.measureElement}
            data-index={item.index}
            className="dialogue-transcript__row"
            style={{ transform: `translateY(${item.start}px)` }}
          >
            {item.index < exchanges.length ? (
              <ExchangeView
                exchange={exchanges[item.index]}
                referencesExpanded={referencesExpanded}
                onToggleReferences={setReferencesExpanded}
                openConcept={openConcept}
                openLink={openLink}
              />
            ) : (
              <PendingExchange query={pendingQuery ?? ""} preview={preview} openLink={openLink} />
            )}
          </div>
        ))}
      </div>
    );
  }

  return (
    <div className="dialogue-transcript" ref={scroller} data-phase={transcript.phase}>
      {body}
    </div>
  );
}

interface ExchangeViewProps {
  exchange: ExchangeRecord;
  referencesExpanded: boolean;
  onToggleReferences: (expanded: boolean) => void;
  openConcept: (conceptId: string) => void;
  openLink: (href: string) => void;
}

function ExchangeView({ exchange, referencesExpanded, onToggleReferences, openConcept, openLink }: ExchangeViewProps) {
  const { t } = useI18n();
  return (
    <article className="dialogue-exchange" data-exchange-index={exchange.exchangeIndex}>
      <p className="dialogue-exchange__query">{exchange.queryText}</p>
      <Answer text={exchange.answerText} openLink={openLink} />
      {exchange.referencedConcepts.length > 0 && (
        <div className="dialogue-references">
          <button
            type="button"
            className="dialogue-references__toggle"
            aria-expanded={referencesExpanded}
            onClick={() => onToggleReferences(!referencesExpanded)}
          >
            {referencesExpanded ? <ChevronDown aria-hidden size={14} /> : <ChevronRight aria-hidden size={14} />}
            {t("screen.dialogue.references.title")}
          </button>
          {referencesExpanded && (
            <div className="dialogue-references__list">
              {exchange.referencedConcepts.map((conceptId) => (
                <button
                  key={conceptId}
                  type="button"
                  className="dialogue-references__concept"
                  data-concept-id={conceptId}
                  onClick={() => openConcept(conceptId)}
                >
                  {conceptId}
                </button>
              ))}
            </div>
          )}
        </div>
      )}
    </article>
  );
}

function PendingExchange({ query, preview, openLink }: { query: string; preview: string; openLink: (href: string) => void }) {
  const { t } = useI18n();
  return (
    <article className="dialogue-exchange dialogue-exchange--pending">
      <p className="dialogue-exchange__query">{query}</p>
      <div className="dialogue-exchange__pending" aria-busy="true">
        {preview === "" ? (
          <span className="dialogue-dots">
            <span aria-hidden className="dialogue-dots__dot" />
            <span aria-hidden className="dialogue-dots__dot" />
            <span aria-hidden className="dialogue-dots__dot" />
            <span className="visually-hidden">{t("screen.dialogue.pending.loading")}</span>
          </span>
        ) : (
          <Answer text={preview} openLink={openLink} />
        )}
      </div>
    </article>
  );
}

// An answer is parsed and rendered once per text.
const Answer = memo(function Answer({ text, openLink }: { text: string; openLink: (href: string) => void }) {
  const rendered = useMemo(() => renderBlocks(text, { classPrefix: "dialogue", inlineForms: ANSWER_INLINE, openLink }), [text, openLink]);
  return <div className="dialogue-answer">{rendered}</div>;
});
