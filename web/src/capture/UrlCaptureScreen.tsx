import { Globe } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useI18n } from "../i18n/I18nProvider";
import { isErrorCode } from "../ipc/errors";
import { listDataSourceSummaries } from "../wiki/gateway";
import type { ShellPanelProps } from "../shell/services";
import { formatTimestamp, isFetchableUrl, saveFolder, showsUrlError, urlCaptureFailure } from "./captureModel";
import { urlCaptureGateway, type UrlSnapshotPreview } from "./gateway";
import "./capture.css";

type UrlState =
  | { kind: "idle" }
  | { kind: "fetching" }
  | { kind: "ready"; preview: UrlSnapshotPreview }
  | { kind: "saving"; preview: UrlSnapshotPreview }
  | { kind: "saved"; preview: UrlSnapshotPreview; sourceId: string; name: string; filePath: string | null; folderPath: string | null }
  | { kind: "error"; message: string; preview: UrlSnapshotPreview | null };

const STATUS = {
  idle: "screen.urlCapture.status.idle",
  fetching: "screen.urlCapture.status.fetching",
  ready: "screen.urlCapture.status.ready",
  saving: "screen.urlCapture.status.saving",
  saved: "screen.urlCapture.status.saved",
  error: "screen.urlCapture.status.error",
} as const;

export default function UrlCaptureScreen({ shell, view }: ShellPanelProps) {
  const { t, locale } = useI18n();
  const folder = saveFolder(view.navigation.selectedFolderPath);
  const [url, setUrl] = useState("");
  const [draft, setDraft] = useState("");
  const [state, setState] = useState<UrlState>({ kind: "idle" });
  const request = useRef(0);
  useEffect(
    () => () => {
      request.current += 1;
    },
    [],
  );

  const working = state.kind === "fetching" || state.kind === "saving";
  const invalid = showsUrlError(url);
  const preview = "preview" in state ? state.preview : null;

  const fetchPreview = async () => {
    if (!isFetchableUrl(url) || working) return;
    const mine = ++request.current;
    setState({ kind: "fetching" });
    try {
      const fetched = await urlCaptureGateway.fetchPreview(url.trim());
      if (mine !== request.current) return;
      setDraft(fetched.summary);
      setState({ kind: "ready", preview: fetched });
    } catch (error) {
      if (mine !== request.current) return;
      setState({ kind: "error", message: urlCaptureFailure(error, t("screen.urlCapture.error.fetchFailed"), url, t), preview: null });
    }
  };

  const save = async () => {
    if (preview === null || draft.trim() === "" || working) return;
    const mine = ++request.current;
    setState({ kind: "saving", preview });
    try {
      const sourceId = await urlCaptureGateway.save({
        summary: draft,
        targetFolderPath: folder,
        title: preview.title.trim(),
        url: preview.url.trim(),
      });
      if (mine !== request.current) return;
      shell.onUrlSnapshotSaved();
      // The note is named as the notes sidebar names it: its file, else its title.
      const saved = await listDataSourceSummaries([sourceId]).then(
        (list) => list.find((summary) => summary.sourceId === sourceId) ?? null,
        () => null,
      );
      if (mine !== request.current) return;
      const file = saved?.filePath?.split("/").pop() ?? "";
      const name = file !== "" ? file.replace(/\.md$/, "") : saved?.title?.trim() || preview.title.trim() || sourceId;
      setState({ kind: "saved", preview, sourceId, name, filePath: saved?.filePath ?? null, folderPath: saved?.folderPath ?? null });
    } catch (error) {
      if (mine !== request.current) return;
      setState({ kind: "error", message: urlCaptureFailure(error, t("screen.urlCapture.error.saveFailed"), preview.url, t), preview });
    }
  };

  const onUrlChange = (value: string) => {
    setUrl(value);
    if (state.kind === "saved" || state.kind === "error") setState({ kind: "idle" });
  };

  return (
    <section className="capture-screen url-screen" aria-labelledby="url-title" data-state={state.kind}>
      <header className="capture-screen__header">
        <h2 id="url-title" className="capture-screen__title">
          {t("screen.urlCapture.title")}
        </h2>
        <span className={`capture-badge capture-badge--${state.kind}`} data-status={state.kind}>
          {t(STATUS[state.kind])}
        </span>
      </header>
      <p className="capture-target">
        {t("screen.urlCapture.targetFolder")}: <code>{folder}</code>
      </p>
      {preview === null && <p className="capture-hint">{t("screen.urlCapture.helper")}</p>}

      <form
        className="card capture-card"
        onSubmit={(event) => {
          event.preventDefault();
          void fetchPreview();
        }}
      >
        <label className="capture-field">
          <span>{t("screen.urlCapture.urlField.label")}</span>
          <input
            className="field"
            name="url"
            type="url"
            inputMode="url"
            autoComplete="off"
            spellCheck={false}
            value={url}
            placeholder={t("screen.urlCapture.urlField.placeholder")}
            aria-invalid={invalid}
            aria-describedby={invalid ? "url-error" : undefined}
            onChange={(event) => onUrlChange(event.target.value)}
          />
        </label>
        {invalid && (
          <p id="url-error" className="capture-field__error" role="alert">
            {t("screen.urlCapture.error.invalidUrl")}
          </p>
        )}
        {state.kind === "fetching" && (
          <div className="capture-status capture-status--progress" role="status">
            <strong>{t("screen.urlCapture.progress.fetching.title")}</strong>
            <p>{t("screen.urlCapture.progress.fetching.copy")}</p>
          </div>
        )}
        <div className="capture-card__footer">
          <button type="submit" className="button button--primary" data-action="fetch" disabled={!isFetchableUrl(url) || working}>
            <Globe aria-hidden size={14} />
            {state.kind === "fetching" ? t("screen.urlCapture.actions.fetching") : t("screen.urlCapture.actions.fetch")}
          </button>
        </div>
      </form>

      {state.kind === "error" && (
        <div className="capture-alert" role="alert" data-error="">
          <p>{state.message}</p>
        </div>
      )}

      {preview !== null && (
        <section
          className={`card capture-card url-preview${preview.summarySource === "raw_text" ? " url-preview--fallback" : ""}`}
          aria-labelledby="url-preview-title"
          data-summary-source={preview.summarySource}
        >
          <h3 id="url-preview-title" className="url-preview__title">
            {preview.title}
          </h3>
          {preview.summarySource === "raw_text" && (
            <div className="url-preview__fallback" data-fallback="">
              <span className="capture-badge capture-badge--warning">{t("screen.urlCapture.fallback.badge")}</span>
              <p>{t("screen.urlCapture.fallback.copy")}</p>
              {preview.fallbackReason !== null && isErrorCode(preview.fallbackReason) && <code className="url-preview__code">{preview.fallbackReason}</code>}
            </div>
          )}
          <div className="capture-badges">
            <span className="capture-badge">
              {t("screen.urlCapture.targetFolder")}: {folder}
            </span>
            <span className="capture-badge">
              {t("screen.urlCapture.fetchedAt")}: {formatTimestamp(preview.fetchedAt, locale)}
            </span>
          </div>
          <label className="capture-field">
            <span>{t("screen.urlCapture.summaryField.label")}</span>
            <textarea className="field capture-textarea" name="summary" rows={10} value={draft} onChange={(event) => setDraft(event.target.value)} />
          </label>
          <p className="capture-hint">{t("screen.urlCapture.helper")}</p>
          <div className="capture-card__footer">
            <button type="button" className="button button--primary" data-action="save" disabled={draft.trim() === "" || working} onClick={() => void save()}>
              {t("screen.urlCapture.actions.save")}
            </button>
          </div>
          {state.kind === "saved" && (
            <p className="capture-status capture-status--success" data-saved-source={state.sourceId}>
              {t("screen.urlCapture.saved")}{" "}
              <button
                type="button"
                className="capture-link"
                title={t("screen.urlCapture.openSaved", { name: state.name })}
                onClick={() =>
                  shell.onOpenDataSource({ sourceId: state.sourceId, sourceType: "WebSnapshot", filePath: state.filePath, folderPath: state.folderPath })
                }
              >
                {state.name}
              </button>
            </p>
          )}
        </section>
      )}
    </section>
  );
}
