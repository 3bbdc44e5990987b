import { SendHorizontal } from "lucide-react";
import { useCallback, useMemo, type KeyboardEvent } from "react";
import { useI18n } from "../i18n/I18nProvider";
import { errorText } from "../ipc/errors";
import { isInShell } from "../ipc/shell";
import { openUrl } from "../ipc/shellOperations";
import type { ShellPanelProps } from "../shell/services";
import { DialogueTranscript } from "./DialogueTranscript";
import { MentionMenu } from "./MentionMenu";
import {
  fromShellSession,
  mentionedConceptIds,
  mentionedSourceIds,
  sessionTitle,
  turnFailureMessage,
  voiceFailureMessage,
  type Suggestion,
  type VoicePhase,
} from "./model";
import { useComposer } from "./useComposer";
import { useDialogueTurn } from "./useDialogueTurn";
import { useMentions } from "./useMentions";
import { useTranscript } from "./useTranscript";
import { useVoiceInput } from "./useVoiceInput";
import { VoiceButtons, VoiceRecording } from "./VoiceControls";
import "./dialogue.css";

// The chat with the knowledge base: the selected session's exchanges, the
// answer of the turn in flight, and the composer with "@" mentions.
export default function DialogueScreen({ shell, view }: ShellPanelProps) {
  const { t } = useI18n();
  const session = useMemo(() => fromShellSession(view.dialogueSession), [view.dialogueSession]);
  const sessionId = session?.sessionId ?? null;

  const composer = useComposer();
  const describeTurnFailure = useCallback(
    (message: string) => turnFailureMessage(message, (key, values) => t(key as "toast.dialogueError.title", values)),
    [t],
  );
  const turn = useDialogueTurn(sessionId, shell, t("toast.dialogueError.title"), describeTurnFailure);
  const { transcript, refresh, retry } = useTranscript(sessionId, turn.shownSession);
  const voiceFailed = useCallback(
    (error: unknown, phase: VoicePhase) =>
      shell.onPushToast(
        t("toast.voiceInputError.title"),
        voiceFailureMessage(errorText(error, ""), phase, (key, values) => t(key as "toast.voiceInputError.title", values)),
        "error",
      ),
    [shell, t],
  );
  const voice = useVoiceInput({ composer: composer.textarea, onTranscript: composer.appendTranscript, onFailure: voiceFailed });
  const mentions = useMentions(composer.text, composer.caret);

  const canUseSession = sessionId !== null || isInShell();
  const canSubmit = canUseSession && composer.text.trim() !== "" && !turn.submitting && voice.idle;

  const submit = () => {
    if (!canSubmit) return;
    const raw = composer.text;
    return turn.send({
      query: raw,
      conceptIds: mentionedConceptIds(raw),
      sourceIds: mentionedSourceIds(raw, composer.pickedNotes.current),
      onSent: composer.clear,
      restoreQuery: () => composer.setText(raw),
      refresh,
    });
  };

  const menuOpen = voice.idle && mentions.offered;
  const pick = (suggestion: Suggestion) => {
    if (mentions.mention !== null) composer.pick(mentions.mention, suggestion);
  };

  const onComposerKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    const inComposition = composer.composing.current || event.nativeEvent.isComposing;
    if (menuOpen && mentions.mention !== null) {
      if (event.key === "Escape") {
        event.preventDefault();
        mentions.dismiss();
        return;
      }
      if (mentions.active !== null) {
        if (event.key === "ArrowDown" || event.key === "ArrowUp") {
          event.preventDefault();
          mentions.move(event.key === "ArrowDown" ? 1 : -1);
          return;
        }
        if ((event.key === "Enter" || event.key === "Tab") && !inComposition) {
          event.preventDefault();
          pick(mentions.active);
          return;
        }
      }
    }
    if (event.key === "Enter" && !event.shiftKey && !inComposition) {
      event.preventDefault();
      void submit();
    }
  };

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

  return (
    <section className="dialogue-screen" aria-label={t("screen.dialogue.workspace.label")} data-session-id={sessionId ?? ""}>
      <header className="dialogue-screen__header">
        <h2 className="dialogue-screen__title">{sessionTitle(session, t("screen.dialogue.session.untitled"))}</h2>
      </header>
      <DialogueTranscript
        sessionId={sessionId}
        transcript={transcript}
        pendingQuery={turn.pendingQuery}
        preview={turn.preview}
        submitting={turn.submitting}
        onRetry={retry}
        openConcept={openConcept}
        openLink={openLink}
      />
      <div className="dialogue-composer">
        {menuOpen && <MentionMenu suggestions={mentions.suggestions} activeIndex={mentions.activeIndex} suggestedFor={mentions.suggestedFor} onPick={pick} />}
        {voice.lacksTranscriber && voice.voice.phase === "recording" && (
          <p className="dialogue-voice__setup" role="status" data-transcriber-setup={voice.setup}>
            {t("screen.dialogue.composer.voice.noTranscriber")}
          </p>
        )}
        <div className="dialogue-composer__row" data-voice={voice.voice.phase}>
          {voice.voice.phase === "recording" ? (
            <VoiceRecording voice={voice} />
          ) : voice.voice.phase === "transcribing" ? (
            <p className="dialogue-voice__transcribing" aria-live="polite">
              {t("screen.dialogue.composer.voice.transcribing")}
            </p>
          ) : (
            <textarea
              // eslint-disable-next-line react-hooks/refs -- the composer hands out refs beside its state; this reads its state
              ref={composer.textarea}
              className="dialogue-composer__input"
              aria-label={t("screen.dialogue.composer.label")}
              placeholder={t("screen.dialogue.composer.placeholder")}
              rows={2}
              // eslint-disable-next-line react-hooks/refs -- the composer hands out refs beside its state; this reads its state
              value={composer.text}
              // eslint-disable-next-line react-hooks/refs -- the composer hands out refs beside its state; this reads its state
              onChange={composer.onChange}
              // eslint-disable-next-line react-hooks/refs -- the composer hands out refs beside its state; this reads its state
              onSelect={composer.trackCaret}
              onKeyDown={onComposerKeyDown}
              // eslint-disable-next-line react-hooks/immutability -- the composer's composition flag is a ref; the handler sets it
              onCompositionStart={() => (composer.composing.current = true)}
              // eslint-disable-next-line react-hooks/immutability -- the composer's composition flag is a ref; the handler sets it
              onCompositionEnd={() => (composer.composing.current = false)}
            />
          )}
          <VoiceButtons voice={voice} disabled={turn.submitting} />
          <button
            type="button"
            className="button button--primary dialogue-composer__send"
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
