import { Check, Mic, RotateCcw, X } from "lucide-react";
import { useI18n } from "../i18n/I18nProvider";
import { elapsedLabel } from "./model";
import type { useVoiceInput } from "./useVoiceInput";

type Voice = ReturnType<typeof useVoiceInput>;

// A take in progress: cancel, the level meter, the elapsed time and apply.
export function VoiceRecording({ voice }: { voice: Voice }) {
  const { t } = useI18n();
  return (
    <div className="dialogue-voice">
      <button
        type="button"
        className="icon-button dialogue-voice__cancel"
        aria-label={t("screen.dialogue.composer.voice.cancel")}
        title={t("screen.dialogue.composer.voice.cancel")}
        onClick={() => void voice.cancel()}
      >
        <X aria-hidden size={16} />
      </button>
      <div className="dialogue-voice__meter" aria-hidden>
        {voice.bars.map((height, index) => (
          <span key={index} className="dialogue-voice__bar" style={{ height: `${Math.round(Math.max(0.08, Math.min(1, height)) * 100)}%` }} />
        ))}
      </div>
      <span className="dialogue-voice__elapsed">{elapsedLabel(voice.elapsed)}</span>
      <button
        type="button"
        className="icon-button dialogue-voice__apply"
        aria-label={t("screen.dialogue.composer.voice.apply")}
        title={t("screen.dialogue.composer.voice.apply")}
        onClick={() => void voice.apply()}
      >
        <Check aria-hidden size={16} />
      </button>
    </div>
  );
}

// The composer's voice buttons while no take runs: transcribe the failed take
// again, and start a new one.
export function VoiceButtons({ voice, disabled }: { voice: Voice; disabled: boolean }) {
  const { t } = useI18n();
  if (!voice.offersVoice || !voice.idle) return null;
  const start = t("screen.dialogue.composer.voice.start");
  const noTranscriber = t("screen.dialogue.composer.voice.noTranscriber");
  return (
    <>
      {voice.failedTake !== null && (
        <button
          type="button"
          className="icon-button dialogue-voice__retry"
          aria-label={t("screen.dialogue.composer.voice.retry")}
          title={t("screen.dialogue.composer.voice.retry")}
          disabled={disabled}
          onClick={() => void voice.retry()}
        >
          <RotateCcw aria-hidden size={16} />
        </button>
      )}
      <button
        type="button"
        className="icon-button dialogue-voice__start"
        aria-label={start}
        aria-description={voice.lacksTranscriber ? noTranscriber : undefined}
        title={voice.lacksTranscriber ? `${start}\n${noTranscriber}` : start}
        data-transcriber-setup={voice.setup ?? undefined}
        disabled={disabled}
        onClick={() => void voice.start()}
      >
        <Mic aria-hidden size={16} />
      </button>
    </>
  );
}
