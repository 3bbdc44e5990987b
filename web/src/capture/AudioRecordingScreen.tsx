import { useMemo } from "react";
import { useI18n } from "../i18n/I18nProvider";
import type { ShellPanelProps } from "../shell/services";
import { AudioConsole, AudioNotices, AudioTranscriptCard, STATE_TEXT } from "./AudioRecordingParts";
import { formatElapsed, railSteps, saveFolder } from "./captureModel";
import { audioScreenGateway, type AudioScreenGateway } from "./gateway";
import { useAudioRecording } from "./useAudioRecording";
import "./capture.css";

export default function AudioRecordingScreen({ shell, view }: ShellPanelProps) {
  const { t } = useI18n();
  const gateway = useMemo<AudioScreenGateway>(() => audioScreenGateway(), []);
  const folder = saveFolder(view.navigation.selectedFolderPath);
  const recording = useAudioRecording(gateway, folder, shell, t);
  const { state, setup, elapsed, savedSourceId, sessionText } = recording;

  return (
    <section className="capture-screen audio-screen" aria-labelledby="audio-title" data-state={state} data-transcriber={setup ?? "unknown"}>
      <header className="capture-screen__header">
        <h2 id="audio-title" className="capture-screen__title">
          {t("screen.audioRecording.section.title")}
        </h2>
        <span className={`capture-badge capture-badge--${state}`}>{t(STATE_TEXT[state])}</span>
      </header>
      <dl className="capture-facts">
        <div>
          <dt>{t("screen.audioRecording.timer.label")}</dt>
          <dd className="audio-elapsed">{formatElapsed(elapsed)}</dd>
        </div>
        <div>
          <dt>{savedSourceId !== null ? t("screen.audioRecording.saved.locationLabel") : t("screen.audioRecording.session.label")}</dt>
          <dd className="audio-session" data-session={sessionText}>
            {sessionText}
          </dd>
        </div>
      </dl>

      <ol className="audio-rail" aria-label={t("screen.audioRecording.state.title")}>
        {railSteps(state).map((step) => (
          <li key={step.state} className={`audio-rail__step audio-rail__step--${step.mark}`} aria-current={step.mark === "current" ? "step" : undefined}>
            {t(STATE_TEXT[step.state])}
          </li>
        ))}
      </ol>
      <p className="visually-hidden" aria-live="polite" data-live-state={state}>
        {t(STATE_TEXT[state])}
      </p>

      <AudioConsole recording={recording} />
      <AudioNotices recording={recording} shell={shell} />
      <AudioTranscriptCard recording={recording} folder={folder} />
    </section>
  );
}
