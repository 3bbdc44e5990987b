import { useVirtualizer } from "@tanstack/react-virtual";
import { Check, ChevronDown, ChevronRight, Mic, RotateCcw, SendHorizontal, X } from "lucide-react";
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { ListBox, ListBoxItem } from "react-aria-components";
import { checkTranscriberSetup, type TranscriberSetup } from "../capture/transcriberSetup";
import { canCaptureVoice, shellTranscriptionDeps, startVoiceCapture, type KeptRecording, type VoiceCaptureSession } from "../capture/voiceCapture";
import { useI18n } from "../i18n/I18nProvider";
import { errorText } from "../ipc/errors";
import { isInShell } from "../ipc/shell";
import { openUrl } from "../ipc/shellOperations";
import { ANSWER_INLINE } from "../markdown/blocks";
import { renderBlocks } from "../markdown/MarkdownBlocks";
import type { ShellPanelProps } from "../shell/services";
import * as gateway from "./gateway";
import {
  activeMention,
  applyPick,
  elapsedLabel,
  type ExchangeRecord,
  fromShellSession,
  mentionedConceptIds,
  mentionedSourceIds,
  pickSuggestions,
  sessionTitle,
  type Suggestion,
  toShellSession,
  voiceFailureMessage,
  type VoicePhase,
  wantsSuggestions,
  withTranscript,
} from "./model";
import { StreamPreview, startTurn } from "./turn";
import "./dialogue.css";

type Transcript = { phase: "idle" } | { phase: "loading" } | { phase: "success"; exchanges: ExchangeRecord[] } | { phase: "error"; message: string | null };

type VoiceState = { phase: "idle" } | { phase: "recording"; startedAt: number } | { phase: "transcribing" };

export const VOICE_FILE_PREFIX = "dialogue-voice";
const VOICE_TIMER_MS = 180;

// The composer's transcription: the local transcriber takes WAV, so the
// recording is converted first; no second conversion is tried.
async function transcribeOnce(kept: KeptRecording): Promise<string> {
  const deps = shellTranscriptionDeps;
  if (kept.kind === "session") return deps.stopRecording(kept.sessionId);
  const provider = await deps.transcriptionProvider();
  return deps.transcribe(provider === "local-whisper" ? await deps.normalize(kept.audio) : kept.audio);
}

function suggestionKey(suggestion: Suggestion): string {
  return suggestion.kind === "concept" ? `concept:${suggestion.conceptId}` : `note:${suggestion.sourceId}`;
}

// The chat with the knowledge base: the selected session's exchanges, the
// answer of the turn in flight, and the composer with "@" mentions.
export default function DialogueScreen({ shell, view }: ShellPanelProps) {
  const { t } = useI18n();
  const session = useMemo(() => fromShellSession(view.dialogueSession), [view.dialogueSession]);
  const sessionId = session?.sessionId ?? null;

  const [composer, setComposer] = useState("");
  const [caret, setCaret] = useState(0);
  const textarea = useRef<HTMLTextAreaElement>(null);
  const caretAfterRender = useRef<number | null>(null);

  const [transcript, setTranscript] = useState<Transcript>({ phase: "idle" });
  const [reload, setReload] = useState(0);
  const [submitting, setSubmitting] = useState(false);
  const submittingRef = useRef(false);
  const [pendingQuery, setPendingQuery] = useState<string | null>(null);
  const [preview, setPreview] = useState("");
  const stream = useMemo(() => new StreamPreview(setPreview), []);
  const createdSession = useRef<string | null>(null);
  const [referencesExpanded, setReferencesExpanded] = useState(true);

  const [suggestions, setSuggestions] = useState<Suggestion[]>([]);
  const [activeIndex, setActiveIndex] = useState(0);
  const [suggestionsLoading, setSuggestionsLoading] = useState(false);
  const [suggestedFor, setSuggestedFor] = useState<string | null>(null);
  const [dismissedKey, setDismissedKey] = useState<string | null>(null);
  const pickedNotes = useRef(new Map<string, string>());
  const composing = useRef(false);

  const [voice, setVoice] = useState<VoiceState>({ phase: "idle" });
  const [elapsed, setElapsed] = useState(0);
  const [bars, setBars] = useState<number[]>([]);
  const voiceBusy = useRef(false);
  const capture = useRef<VoiceCaptureSession | null>(null);
  const meterOff = useRef<(() => void) | null>(null);
  const offersVoice = useMemo(() => canCaptureVoice(), []);
  // Whether a take can become text: the microphone says so before it records.
  const [setup, setSetup] = useState<TranscriberSetup | null>(null);
  useEffect(() => {
    if (!offersVoice) return;
    let live = true;
    void checkTranscriberSetup().then((found) => live && setSetup(found));
    return () => {
      live = false;
    };
  }, [offersVoice]);
  const lacksTranscriber = setup !== null && setup !== "ready";
  // A take whose transcription failed is kept until the next take, so it can
  // be transcribed once a transcriber is set up.
  const [failedTake, setFailedTake] = useState<KeptRecording | null>(null);

  // Another session drops the turn shown for the old one, unless it is the
  // session this screen just created for the turn in flight.
  const shownSession = useRef(sessionId);
  useEffect(() => {
    shownSession.current = sessionId;
    if (sessionId !== null && sessionId === createdSession.current) return;
    stream.reset();
    setPreview("");
    setPendingQuery(null);
    createdSession.current = null;
  }, [sessionId, stream]);
  useEffect(() => () => stream.reset(), [stream]);

  const loadRequest = useRef(0);
  const loadTranscript = useCallback(async (id: string, quiet: boolean) => {
    const request = ++loadRequest.current;
    if (!quiet) setTranscript({ phase: "loading" });
    try {
      const exchanges = await gateway.listExchanges(id);
      if (request === loadRequest.current && shownSession.current === id) setTranscript({ phase: "success", exchanges });
    } catch (error) {
      if (request === loadRequest.current && shownSession.current === id) {
        const detail = errorText(error, "");
        setTranscript({ phase: "error", message: detail === "" ? null : detail });
      }
    }
  }, []);

  useEffect(() => {
    if (sessionId === null) {
      loadRequest.current += 1;
      setTranscript({ phase: "idle" });
      return;
    }
    void loadTranscript(sessionId, false);
  }, [sessionId, reload, loadTranscript]);

  const canUseSession = sessionId !== null || isInShell();
  const voiceIdle = voice.phase === "idle";
  const canSubmit = canUseSession && composer.trim() !== "" && !submitting && voiceIdle;

  const pushFailure = useCallback((message: string) => shell.onPushToast(t("toast.dialogueError.title"), message, "error"), [shell, t]);

  const submit = async () => {
    if (!canSubmit || submittingRef.current) return;
    const raw = composer;
    const conceptIds = mentionedConceptIds(raw);
    const sourceIds = mentionedSourceIds(raw, pickedNotes.current);
    submittingRef.current = true;
    setSubmitting(true);
    stream.reset();
    setPreview("");
    const turn = startTurn({ preview: stream, restoreQuery: () => setComposer(raw), reportFailure: pushFailure });
    try {
      let target = sessionId;
      if (target === null) {
        const created = await gateway.createSession();
        createdSession.current = created.sessionId;
        target = created.sessionId;
        shownSession.current = target;
        shell.onDialogueSessionCreated(toShellSession(created));
      }
      setComposer("");
      setCaret(0);
      setPendingQuery(raw);
      await gateway.submitQuery({ sessionId: target, query: raw, mentionedConceptIds: conceptIds, mentionedSourceIds: sourceIds }, turn.onEvent);
      // The exchanges read again; the stored one takes the pending one's place.
      if (shownSession.current === target) await loadTranscript(target, true);
    } catch (error) {
      turn.onRejected(error, t("toast.dialogueError.title"));
    } finally {
      submittingRef.current = false;
      setSubmitting(false);
      setPendingQuery(null);
      createdSession.current = null;
    }
  };

  // --- Voice input ------------------------------------------------------------

  const voiceFailed = useCallback(
    (error: unknown, phase: VoicePhase) =>
      shell.onPushToast(
        t("toast.voiceInputError.title"),
        voiceFailureMessage(errorText(error, ""), phase, (key) => t(key as "toast.voiceInputError.title")),
        "error",
      ),
    [shell, t],
  );
  const stopMeter = () => {
    meterOff.current?.();
    meterOff.current = null;
  };
  // The composer is not on screen while a recording or its transcription
  // runs: the focus is handed to it once it is rendered again.
  const composerFocusPending = useRef(false);
  const focusComposer = () => {
    composerFocusPending.current = true;
  };

  const startVoice = async () => {
    if (!voiceIdle || voiceBusy.current) return;
    voiceBusy.current = true;
    void checkTranscriberSetup().then(setSetup);
    setFailedTake(null);
    try {
      const session = await startVoiceCapture(VOICE_FILE_PREFIX);
      capture.current = session;
      meterOff.current = session.subscribeMeter(setBars);
      setElapsed(0);
      setVoice({ phase: "recording", startedAt: Date.now() });
    } catch (error) {
      voiceFailed(error, "start");
    } finally {
      voiceBusy.current = false;
    }
  };

  const cancelVoice = async () => {
    if (voiceBusy.current) return;
    voiceBusy.current = true;
    stopMeter();
    try {
      await capture.current?.cancel();
    } catch (error) {
      voiceFailed(error, "cancel");
    } finally {
      capture.current = null;
      setVoice({ phase: "idle" });
      setElapsed(0);
      voiceBusy.current = false;
      focusComposer();
    }
  };

  const applyVoice = async () => {
    const session = capture.current;
    if (session === null || voiceBusy.current) return;
    voiceBusy.current = true;
    stopMeter();
    setVoice({ phase: "transcribing" });
    let kept: KeptRecording | null = null;
    try {
      kept = await session.finish();
      const transcript = await transcribeOnce(kept);
      setComposer((current) => withTranscript(current, transcript));
      focusComposer();
    } catch (error) {
      if (kept !== null) setFailedTake(kept);
      voiceFailed(error, "transcribe");
    } finally {
      capture.current = null;
      setVoice({ phase: "idle" });
      setElapsed(0);
      voiceBusy.current = false;
    }
  };

  const retryVoice = async () => {
    const kept = failedTake;
    if (kept === null || voiceBusy.current) return;
    voiceBusy.current = true;
    setVoice({ phase: "transcribing" });
    try {
      const transcript = await transcribeOnce(kept);
      setFailedTake(null);
      setComposer((current) => withTranscript(current, transcript));
      focusComposer();
    } catch (error) {
      voiceFailed(error, "transcribe");
    } finally {
      setVoice({ phase: "idle" });
      voiceBusy.current = false;
    }
  };

  useEffect(() => {
    if (voice.phase !== "idle" || !composerFocusPending.current) return;
    composerFocusPending.current = false;
    textarea.current?.focus();
  }, [voice.phase]);
  useEffect(() => {
    if (voice.phase !== "recording") return;
    const timer = setInterval(() => setElapsed(Date.now() - voice.startedAt), VOICE_TIMER_MS);
    return () => clearInterval(timer);
  }, [voice]);
  // Leaving the screen drops a recording in progress.
  useEffect(
    () => () => {
      meterOff.current?.();
      void capture.current?.cancel().catch(() => {});
    },
    [],
  );

  // --- Mentions -------------------------------------------------------------

  const mention = useMemo(() => activeMention(composer, caret), [composer, caret]);
  const wanted = wantsSuggestions(mention, dismissedKey);
  const mentionQuery = wanted ? mention.query : null;
  const lookup = useRef(0);
  useEffect(() => {
    const request = ++lookup.current;
    if (mentionQuery === null) {
      setSuggestions([]);
      setSuggestionsLoading(false);
      return;
    }
    setSuggestionsLoading(true);
    gateway.mentionCandidates(mentionQuery).then(({ concepts, notes }) => {
      if (request !== lookup.current) return;
      setSuggestions(pickSuggestions(mentionQuery, concepts, notes));
      setSuggestedFor(mentionQuery);
      setActiveIndex(0);
      setSuggestionsLoading(false);
    });
  }, [mentionQuery]);

  const menuOpen = voiceIdle && wanted && (suggestions.length > 0 || suggestionsLoading);

  const pick = (suggestion: Suggestion) => {
    if (mention === null) return;
    const result = applyPick(composer, mention, suggestion);
    if (result.picked !== null) pickedNotes.current.set(result.picked[0], result.picked[1]);
    caretAfterRender.current = result.caret;
    setComposer(result.composer);
    setCaret(result.caret);
  };

  useLayoutEffect(() => {
    const at = caretAfterRender.current;
    if (at === null || textarea.current === null) return;
    caretAfterRender.current = null;
    textarea.current.focus();
    textarea.current.setSelectionRange(at, at);
  }, [composer]);

  const onComposerKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    const inComposition = composing.current || event.nativeEvent.isComposing;
    if (menuOpen && mention !== null) {
      if (event.key === "Escape") {
        event.preventDefault();
        setDismissedKey(mention.key);
        return;
      }
      if (suggestions.length > 0) {
        if (event.key === "ArrowDown" || event.key === "ArrowUp") {
          event.preventDefault();
          const step = event.key === "ArrowDown" ? 1 : -1;
          setActiveIndex((index) => (index + step + suggestions.length) % suggestions.length);
          return;
        }
        if ((event.key === "Enter" || event.key === "Tab") && !inComposition) {
          event.preventDefault();
          pick(suggestions[Math.min(activeIndex, suggestions.length - 1)]);
          return;
        }
      }
    }
    if (event.key === "Enter" && !event.shiftKey && !inComposition) {
      event.preventDefault();
      void submit();
    }
  };

  const trackCaret = () => {
    const field = textarea.current;
    if (field !== null) setCaret(field.selectionStart);
  };

  // --- Transcript -------------------------------------------------------------

  const openLink = useCallback(
    (href: string) => {
      if (!isInShell()) {
        window.open(href, "_blank", "noopener,noreferrer");
        return;
      }
      openUrl(href).catch((error: unknown) => shell.onPushToast(t("toast.commandError.title"), errorText(error, href), "error"));
    },
    [shell, t],
  );
  const openConcept = useCallback((conceptId: string) => shell.onOpenScreen({ screenId: "wikiPage", tabId: "wiki", conceptId }), [shell]);

  const exchanges = transcript.phase === "success" ? transcript.exchanges : [];
  const showPending = submitting && pendingQuery !== null;
  const count = exchanges.length + (showPending ? 1 : 0);
  const scroller = useRef<HTMLDivElement>(null);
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

  const title = sessionTitle(session, t("screen.dialogue.session.untitled"));

  let body;
  if (sessionId === null && !showPending) body = <p className="dialogue-state">{t("screen.dialogue.transcript.unselected")}</p>;
  else if (transcript.phase === "loading" && !showPending) body = <p className="dialogue-state">{t("screen.dialogue.transcript.loading")}</p>;
  else if (transcript.phase === "error") {
    body = (
      <div className="dialogue-state dialogue-state--error" role="alert">
        <p className="dialogue-state__title">{t("screen.dialogue.transcript.error")}</p>
        {transcript.message !== null && <p className="dialogue-state__message">{transcript.message}</p>}
        <button type="button" className="dialogue-button" onClick={() => setReload((n) => n + 1)}>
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
    <section className="dialogue-screen" aria-label={t("screen.dialogue.workspace.label")} data-session-id={sessionId ?? ""}>
      <header className="dialogue-screen__header">
        <h2 className="dialogue-screen__title">{title}</h2>
      </header>
      <div className="dialogue-transcript" ref={scroller} data-phase={transcript.phase}>
        {body}
      </div>
      <div className="dialogue-composer">
        {menuOpen && (
          <div className="dialogue-mention" data-suggested-for={suggestedFor ?? undefined} onMouseDown={(event) => event.preventDefault()}>
            {suggestions.length === 0 ? (
              <p className="dialogue-mention__loading">{t("screen.dialogue.composer.mention.loading")}</p>
            ) : (
              <ListBox
                className="dialogue-mention__list"
                aria-label={t("screen.dialogue.composer.mention.label")}
                selectionMode="none"
                onAction={(key) => {
                  const chosen = suggestions.find((suggestion) => suggestionKey(suggestion) === key);
                  if (chosen !== undefined) pick(chosen);
                }}
              >
                {suggestions.map((suggestion, index) => (
                  <ListBoxItem
                    key={suggestionKey(suggestion)}
                    id={suggestionKey(suggestion)}
                    textValue={suggestion.kind === "concept" ? suggestion.name : suggestion.title}
                    className={`dialogue-mention__item${index === activeIndex ? " dialogue-mention__item--active" : ""}`}
                  >
                    <span className="dialogue-mention__entry" data-kind={suggestion.kind} data-active={index === activeIndex}>
                      <span className="dialogue-mention__name">{suggestion.kind === "concept" ? suggestion.name : suggestion.title}</span>
                      <span className="dialogue-mention__kind">{suggestion.kind === "concept" ? "wiki/" : "notes/"}</span>
                      <span className="dialogue-mention__id">{suggestion.kind === "concept" ? `@${suggestion.conceptId}` : suggestion.filePath}</span>
                    </span>
                  </ListBoxItem>
                ))}
              </ListBox>
            )}
          </div>
        )}
        {lacksTranscriber && voice.phase === "recording" && (
          <p className="dialogue-voice__setup" role="status" data-transcriber-setup={setup}>
            {t("screen.dialogue.composer.voice.noTranscriber")}
          </p>
        )}
        <div className="dialogue-composer__row" data-voice={voice.phase}>
          {voice.phase === "recording" ? (
            <div className="dialogue-voice">
              <button
                type="button"
                className="icon-button dialogue-voice__cancel"
                aria-label={t("screen.dialogue.composer.voice.cancel")}
                title={t("screen.dialogue.composer.voice.cancel")}
                onClick={() => void cancelVoice()}
              >
                <X aria-hidden size={16} />
              </button>
              <div className="dialogue-voice__meter" aria-hidden>
                {bars.map((height, index) => (
                  <span key={index} className="dialogue-voice__bar" style={{ height: `${Math.round(Math.max(0.08, Math.min(1, height)) * 100)}%` }} />
                ))}
              </div>
              <span className="dialogue-voice__elapsed">{elapsedLabel(elapsed)}</span>
              <button
                type="button"
                className="icon-button dialogue-voice__apply"
                aria-label={t("screen.dialogue.composer.voice.apply")}
                title={t("screen.dialogue.composer.voice.apply")}
                onClick={() => void applyVoice()}
              >
                <Check aria-hidden size={16} />
              </button>
            </div>
          ) : voice.phase === "transcribing" ? (
            <p className="dialogue-voice__transcribing" aria-live="polite">
              {t("screen.dialogue.composer.voice.transcribing")}
            </p>
          ) : (
            <textarea
              ref={textarea}
              className="dialogue-composer__input"
              aria-label={t("screen.dialogue.composer.label")}
              placeholder={t("screen.dialogue.composer.placeholder")}
              rows={2}
              value={composer}
              onChange={(event) => {
                setComposer(event.target.value);
                setCaret(event.target.selectionStart);
              }}
              onSelect={trackCaret}
              onKeyDown={onComposerKeyDown}
              onCompositionStart={() => (composing.current = true)}
              onCompositionEnd={() => (composing.current = false)}
            />
          )}
          {offersVoice && voiceIdle && failedTake !== null && (
            <button
              type="button"
              className="icon-button dialogue-voice__retry"
              aria-label={t("screen.dialogue.composer.voice.retry")}
              title={t("screen.dialogue.composer.voice.retry")}
              disabled={submitting}
              onClick={() => void retryVoice()}
            >
              <RotateCcw aria-hidden size={16} />
            </button>
          )}
          {offersVoice && voiceIdle && (
            <button
              type="button"
              className="icon-button dialogue-voice__start"
              aria-label={t("screen.dialogue.composer.voice.start")}
              aria-description={lacksTranscriber ? t("screen.dialogue.composer.voice.noTranscriber") : undefined}
              title={
                lacksTranscriber
                  ? `${t("screen.dialogue.composer.voice.start")}\n${t("screen.dialogue.composer.voice.noTranscriber")}`
                  : t("screen.dialogue.composer.voice.start")
              }
              data-transcriber-setup={setup ?? undefined}
              disabled={submitting}
              onClick={() => void startVoice()}
            >
              <Mic aria-hidden size={16} />
            </button>
          )}
          <button
            type="button"
            className="dialogue-button dialogue-button--primary dialogue-composer__send"
            aria-label={t("screen.dialogue.composer.submit")}
            title={t("screen.dialogue.composer.submit")}
            disabled={!canSubmit}
            onClick={() => void submit()}
          >
            <SendHorizontal aria-hidden size={16} />
          </button>
        </div>
      </div>
    </section>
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
