import { useEffect, useRef, useState } from "react";
import { useI18n } from "../i18n/I18nProvider";
import { shellOperations } from "../ipc";
import { errorText } from "../ipc/errors";
import type { WhisperModelProgress } from "../ipc/records";
import { downloadWhisperModel } from "./gateway";
import type { SettingsForm } from "./form";
import { Badge, Field } from "./parts";
import { PROGRESS_EVENT, useDownloadProgress } from "./useDownloadProgress";
import { useWhisperModelList } from "./useWhisperModelList";
import { SecretKeyRow } from "./ProviderSettings";
import { WHISPER_LANGUAGES, type KeyFlags } from "./record";
import {
  ACTION_TEXTS,
  chooseShownModel,
  countsAsSelected,
  modelAction,
  progressPercent,
  sizeText,
  type WhisperModel,
  type WhisperModelId,
} from "./whisperModels";

export interface TranscriptionSettingsProps {
  form: SettingsForm;
  flags: KeyFlags;
  onChange(changes: Partial<SettingsForm>): void;
  // A download or "Use" recorded the model in the stored settings already.
  onModelRecorded(path: string): void;
  onFeedback(feedback: { message: string; tone: "success" | "error" } | null): void;
  // Bumped by Reset: the user's own model pick is forgotten.
  resetRevision: number;
}

export function TranscriptionSettings({ form, flags, onChange, onModelRecorded, onFeedback, resetRevision }: TranscriptionSettingsProps) {
  const { t } = useI18n();
  const [reload, setReload] = useState(0);
  const [shownId, setShownId] = useState<WhisperModelId>("base");
  const [picked, setPicked] = useState(false);
  const [downloading, setDownloading] = useState<WhisperModelId | null>(null);
  const downloadingRef = useRef<WhisperModelId | null>(null);
  const local = form.transcriptionProvider === "local-whisper";
  const { list, models, setModels } = useWhisperModelList(local, reload);
  const [progress, setProgress] = useDownloadProgress(downloadingRef);

  // eslint-disable-next-line react-hooks/set-state-in-effect -- resets with the input it follows, in the same commit as before
  useEffect(() => setPicked(false), [resetRevision]);

  const listReady = list.kind === "ready";
  const shown = listReady ? chooseShownModel(models, form.localWhisperModelPath, shownId, picked) : shownId;
  useEffect(() => {
    // eslint-disable-next-line react-hooks/set-state-in-effect -- the shown model follows the list once it is ready
    if (listReady && shown !== shownId) setShownId(shown);
  }, [listReady, shown, shownId]);
  const model = models.find((entry) => entry.modelId === shown);

  const record = (next: WhisperModelProgress) => {
    setProgress(next);
    void shellOperations.emitEvent(PROGRESS_EVENT, next).catch(() => undefined);
  };

  const fetchModel = async (target: WhisperModel, firstPhase: "downloading" | "verifying") => {
    if (downloadingRef.current !== null) return;
    downloadingRef.current = target.modelId;
    setDownloading(target.modelId);
    onFeedback(null);
    record({ modelId: target.modelId, phase: firstPhase, receivedBytes: 0, totalBytes: target.downloadSizeBytes });
    try {
      const done = await downloadWhisperModel(target.modelId);
      if (done.filePath === null) throw new Error(t("screen.settings.localWhisperModel.error.missingPath"));
      setModels((entries) =>
        entries.some((entry) => entry.modelId === done.modelId) ? entries.map((entry) => (entry.modelId === done.modelId ? done : entry)) : [...entries, done],
      );
      onModelRecorded(done.filePath);
      onFeedback({ message: t("screen.settings.localWhisperModel.download.success"), tone: "success" });
      record({ modelId: target.modelId, phase: "complete", receivedBytes: target.downloadSizeBytes, totalBytes: target.downloadSizeBytes });
    } catch (error) {
      onFeedback({ message: `${t("screen.settings.localWhisperModel.download.error")}\n\n${errorText(error, "")}`.trim(), tone: "error" });
      record({ modelId: target.modelId, phase: "failed", receivedBytes: 0, totalBytes: target.downloadSizeBytes });
    } finally {
      downloadingRef.current = null;
      setDownloading(null);
      setProgress(undefined);
    }
  };

  const action = modelAction(list.kind, model, form.localWhisperModelPath, downloading !== null);
  const percent = downloading === shown ? progressPercent(progress) : undefined;
  const selected = model !== undefined && countsAsSelected(model, form.localWhisperModelPath);
  const badge = model === undefined ? null : selected ? "selected" : model.downloaded ? "downloaded" : "notDownloaded";
  const rowMessage =
    list.kind === "loading"
      ? t("screen.settings.localWhisperModel.loading")
      : list.kind === "error"
        ? list.message
        : model === undefined
          ? t("screen.settings.localWhisperModel.empty")
          : `${sizeText(model.downloadSizeBytes)} - ${model.fileName}`;
  const typedPath = form.localWhisperModelPath.trim();

  return (
    <fieldset className="settings-group settings-transcription" data-settings-transcription>
      <legend className="settings-group__title">{t("screen.settings.transcription.label")}</legend>
      <Field label={t("screen.settings.transcriptionProvider.label")} htmlFor="settings-transcription-provider">
        <select
          id="settings-transcription-provider"
          className="field"
          value={form.transcriptionProvider}
          onChange={(event) => onChange({ transcriptionProvider: event.target.value as SettingsForm["transcriptionProvider"] })}
        >
          <option value="openai-whisper-api">{t("screen.settings.transcriptionProvider.option.openai")}</option>
          <option value="local-whisper">{t("screen.settings.transcriptionProvider.option.local")}</option>
        </select>
      </Field>
      {!local && (
        <SecretKeyRow
          id="settings-whisperApiKey"
          label={t("screen.settings.whisperApiKey.label")}
          input={form.whisperApiKey}
          clear={form.clearWhisperApiKey}
          configured={flags.whisperApiKeyConfigured}
          onChange={(whisperApiKey, clearWhisperApiKey) => onChange({ whisperApiKey, clearWhisperApiKey })}
        />
      )}
      {local && (
        <>
          <Field label={t("screen.settings.localWhisperModel.label")} htmlFor="settings-whisper-model">
            <div className="settings-inline">
              <select
                id="settings-whisper-model"
                className="field"
                value={shown}
                disabled={list.kind === "loading"}
                onChange={(event) => {
                  setShownId(event.target.value as WhisperModelId);
                  setPicked(true);
                  onFeedback(null);
                }}
              >
                {models.map((entry) => (
                  <option key={entry.modelId} value={entry.modelId}>
                    {entry.label}
                    {entry.recommended ? ` ${t("screen.settings.localWhisperModel.recommendedSuffix")}` : ""} ({sizeText(entry.downloadSizeBytes)})
                  </option>
                ))}
              </select>
              {badge !== null && (
                <Badge tone={badge === "notDownloaded" ? "muted" : "success"} data-whisper-badge={badge}>
                  {t(`screen.settings.localWhisperModel.status.${badge}`)}
                </Badge>
              )}
              <button
                type="button"
                className="button"
                data-whisper-action={action}
                disabled={action === "loading" || action === "downloading" || action === "selected"}
                onClick={() => {
                  if (action === "retry") setReload((n) => n + 1);
                  else if (model !== undefined && action === "download") void fetchModel(model, "downloading");
                  else if (model !== undefined && action === "use") void fetchModel(model, "verifying");
                }}
              >
                {t(ACTION_TEXTS[action])}
              </button>
            </div>
            <p className="settings-hint">{rowMessage}</p>
            {percent !== undefined && (
              <div className="settings-field" data-whisper-progress>
                <progress className="settings-progress" max={100} value={percent ?? undefined} />
                <span className="settings-hint">
                  {progress?.phase === "verifying"
                    ? t("screen.settings.localWhisperModel.progress.verifying")
                    : percent === null
                      ? t("screen.settings.localWhisperModel.progress.downloading")
                      : `${t("screen.settings.localWhisperModel.progress.downloading")} ${Math.round(percent)}%`}
                </span>
              </div>
            )}
            <p className="settings-hint">
              {typedPath !== ""
                ? `${t("screen.settings.localWhisperModelPath.manual")}: ${typedPath}`
                : `${t("screen.settings.localWhisperModelPath.default")}: ${model?.filePath ?? "~/.quorvellin/models/whisper/"}`}
            </p>
          </Field>
          <Field label={t("screen.settings.localWhisperModelPath.label")} htmlFor="settings-whisper-path">
            <input
              id="settings-whisper-path"
              className="field"
              value={form.localWhisperModelPath}
              placeholder={t("screen.settings.localWhisperModelPath.placeholder")}
              spellCheck={false}
              onChange={(event) => onChange({ localWhisperModelPath: event.target.value })}
            />
            <p className="settings-hint">{t("screen.settings.localWhisperModelPath.description")}</p>
          </Field>
        </>
      )}
      <Field label={t("screen.settings.whisperTranscriptionLanguage.label")} htmlFor="settings-whisper-language">
        <select
          id="settings-whisper-language"
          className="field"
          value={form.whisperTranscriptionLanguage}
          onChange={(event) => onChange({ whisperTranscriptionLanguage: event.target.value as SettingsForm["whisperTranscriptionLanguage"] })}
        >
          {WHISPER_LANGUAGES.map((language) => (
            <option key={language} value={language}>
              {t(`screen.settings.whisperTranscriptionLanguage.option.${language}`)}
            </option>
          ))}
        </select>
        <p className="settings-hint">{t("screen.settings.whisperTranscriptionLanguage.description")}</p>
      </Field>
    </fieldset>
  );
}
