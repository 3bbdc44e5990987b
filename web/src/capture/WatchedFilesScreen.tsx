import { FileText, FolderOpen } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { useI18n } from "../i18n/I18nProvider";
import { errorText } from "../ipc/errors";
import { useAlertDialog } from "../shell/AlertDialog";
import type { ShellPanelProps } from "../shell/services";
import { expandDocumentsPath, formatTimestamp, watchedSummary, type WatchedSource } from "./captureModel";
import { documentsDirectory, pickPath, watchedFilesGateway } from "./gateway";
import "./capture.css";

type ListState = { kind: "loading" } | { kind: "ready"; sources: WatchedSource[] } | { kind: "error"; message: string };
type Busy = "choose-file" | "choose-directory" | "register-file" | "register-directory" | null;
type Feedback = { message: string; tone: "success" | "error" } | null;

const DEFAULT_PATH = "~/Documents";

export default function WatchedFilesScreen(_props: ShellPanelProps) {
  const { t } = useI18n();
  const { dialog, ask } = useAlertDialog();
  const [list, setList] = useState<ListState>({ kind: "loading" });
  const [selection, setSelection] = useState<{ kind: "file" | "directory"; path: string }>({ kind: "directory", path: DEFAULT_PATH });
  const [documents, setDocuments] = useState<string | null>(null);
  const [feedback, setFeedback] = useState<Feedback>(null);
  const [busy, setBusy] = useState<Busy>(null);
  const [unwatching, setUnwatching] = useState<string | null>(null);
  const loads = useRef(0);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const load = useCallback(async () => {
    const mine = ++loads.current;
    try {
      const sources = await watchedFilesGateway.list();
      if (alive.current && mine === loads.current) setList({ kind: "ready", sources });
    } catch (error) {
      if (alive.current && mine === loads.current) setList({ kind: "error", message: errorText(error, t("screen.watchedFiles.error.load")) });
    }
  }, [t]);

  useEffect(() => {
    // eslint-disable-next-line react-hooks/set-state-in-effect -- the first read starts when the panel mounts
    void load();
    void documentsDirectory().then((resolved) => {
      if (!alive.current || resolved === null) return;
      setDocuments(resolved);
      // The default selection becomes the real documents directory once.
      setSelection((current) => (current.path === DEFAULT_PATH ? { ...current, path: resolved } : current));
    });
  }, [load]);

  const working = busy !== null || unwatching !== null;

  const choose = async (kind: "file" | "directory") => {
    if (working) return;
    setBusy(kind === "file" ? "choose-file" : "choose-directory");
    try {
      const chosen = await pickPath(kind, expandDocumentsPath(DEFAULT_PATH, documents));
      if (chosen !== null && alive.current) setSelection({ kind, path: chosen });
    } catch (error) {
      if (alive.current) setFeedback({ message: errorText(error, t("screen.watchedFiles.error.register")), tone: "error" });
    } finally {
      if (alive.current) setBusy(null);
    }
  };

  const register = async () => {
    if (working) return;
    if (selection.path.trim() === "") {
      setFeedback({ message: t("screen.watchedFiles.validation.pathRequired"), tone: "error" });
      return;
    }
    setBusy(selection.kind === "file" ? "register-file" : "register-directory");
    setFeedback(null);
    try {
      const count =
        selection.kind === "file" ? await watchedFilesGateway.registerFile(selection.path) : await watchedFilesGateway.registerDirectory(selection.path);
      await load();
      if (alive.current) setFeedback({ message: t("screen.watchedFiles.feedback.registered", { count }), tone: "success" });
    } catch (error) {
      if (alive.current) setFeedback({ message: errorText(error, t("screen.watchedFiles.error.register")), tone: "error" });
    } finally {
      if (alive.current) setBusy(null);
    }
  };

  const unwatch = async (source: WatchedSource) => {
    if (working) return;
    const confirmed = await ask({
      title: t("screen.watchedFiles.action.unwatch"),
      message: t("screen.watchedFiles.confirm.unwatch", { path: source.originalPath }),
      confirmLabel: t("screen.watchedFiles.action.unwatch"),
      tone: "danger",
      name: "unwatch",
    });
    if (!confirmed || !alive.current) return;
    setUnwatching(source.sourceId);
    try {
      await watchedFilesGateway.unwatch(source.sourceId);
      await load();
      if (alive.current) setFeedback({ message: t("screen.watchedFiles.feedback.unwatched"), tone: "success" });
    } catch (error) {
      if (alive.current) setFeedback({ message: errorText(error, t("screen.watchedFiles.error.unwatch")), tone: "error" });
    } finally {
      if (alive.current) setUnwatching(null);
    }
  };

  const status =
    busy === "register-file" || busy === "register-directory"
      ? t("screen.watchedFiles.state.registering")
      : list.kind === "loading"
        ? t("screen.watchedFiles.state.loading")
        : list.kind === "error"
          ? t("screen.watchedFiles.error.title")
          : t("screen.watchedFiles.state.ready");
  const summary = list.kind === "ready" ? watchedSummary(list.sources) : null;

  return (
    <section className="capture-screen watched-screen" aria-label={t("screen.watchedFiles.workspace.label")} data-list={list.kind}>
      <header className="capture-screen__header">
        <h2 className="capture-screen__title">{t("screen.watchedFiles.title")}</h2>
        <span className="capture-status-line" role="status">
          {status}
        </span>
      </header>

      <section className="card capture-card" aria-labelledby="watched-list-title">
        <header className="capture-card__header">
          <h3 id="watched-list-title">{t("screen.watchedFiles.list.title")}</h3>
          {summary !== null && <WatchedSummary summary={summary} />}
        </header>
        {list.kind === "loading" && <p className="capture-hint">{t("screen.watchedFiles.state.loading")}</p>}
        {list.kind === "error" && (
          <div className="capture-alert" role="alert">
            <strong className="capture-alert__title">{t("screen.watchedFiles.error.title")}</strong>
            <p>{list.message}</p>
          </div>
        )}
        {list.kind === "ready" && list.sources.length === 0 && <p className="capture-empty">{t("screen.watchedFiles.state.empty")}</p>}
        {list.kind === "ready" && list.sources.length > 0 && (
          <WatchedTable sources={list.sources} working={working} unwatching={unwatching} onUnwatch={(source) => void unwatch(source)} />
        )}
      </section>

      <section className="card capture-card" aria-labelledby="watched-register-title">
        <h3 id="watched-register-title">{t("screen.watchedFiles.registration.title")}</h3>
        <p className="capture-hint">{t("screen.watchedFiles.registration.copy")}</p>
        <div className="capture-path-row">
          <label className="capture-field capture-field--grow">
            <span>{t("screen.watchedFiles.path.label")}</span>
            <input
              className="field"
              name="watched-path"
              value={selection.path}
              spellCheck={false}
              onChange={(event) => setSelection({ ...selection, path: event.target.value })}
            />
          </label>
          {(["file", "directory"] as const).map((kind) => {
            const label = t(kind === "file" ? "screen.watchedFiles.action.chooseFile" : "screen.watchedFiles.action.chooseDirectory");
            return (
              <button
                key={kind}
                type="button"
                className="button capture-icon-button"
                data-action={`choose-${kind}`}
                aria-label={label}
                title={label}
                disabled={working}
                onClick={() => void choose(kind)}
              >
                {kind === "file" ? <FileText aria-hidden size={16} /> : <FolderOpen aria-hidden size={16} />}
              </button>
            );
          })}
        </div>
        <div className="capture-card__footer">
          <span className="capture-badge" data-selection-kind={selection.kind}>
            {t(selection.kind === "directory" ? "screen.watchedFiles.kind.directory" : "screen.watchedFiles.kind.file")}
          </span>
          <button type="button" className="button button--primary" data-action="register" disabled={working} onClick={() => void register()}>
            {t("screen.watchedFiles.action.register")}
          </button>
        </div>
        {feedback !== null && (
          <p
            className={`capture-feedback capture-feedback--${feedback.tone}`}
            role={feedback.tone === "error" ? "alert" : "status"}
            data-feedback={feedback.tone}
          >
            {feedback.message}
          </p>
        )}
      </section>
      {dialog}
    </section>
  );
}

interface WatchedTableProps {
  sources: WatchedSource[];
  working: boolean;
  // The source whose unwatching is on its way.
  unwatching: string | null;
  onUnwatch(source: WatchedSource): void;
}

// The watched files and folders with their state and "Unwatch".
function WatchedTable({ sources, working, unwatching, onUnwatch }: WatchedTableProps) {
  const { t, locale } = useI18n();
  return (
    <table className="capture-table">
      <thead>
        <tr>
          <th scope="col">{t("screen.watchedFiles.table.path")}</th>
          <th scope="col">{t("screen.watchedFiles.table.kind")}</th>
          <th scope="col">{t("screen.watchedFiles.table.status")}</th>
          <th scope="col">{t("screen.watchedFiles.table.lastChecked")}</th>
          <th scope="col">{t("screen.watchedFiles.table.action")}</th>
        </tr>
      </thead>
      <tbody>
        {sources.map((source) => (
          <tr key={source.sourceId} data-source-id={source.sourceId}>
            <td>
              <strong className="capture-table__title">{source.title}</strong>
              <span className="capture-table__path">{source.originalPath}</span>
            </td>
            <td>{t(source.kind === "directory" ? "screen.watchedFiles.kind.directory" : "screen.watchedFiles.kind.file")}</td>
            <td>
              <span className={`capture-badge capture-badge--${source.status}`}>{t(`screen.watchedFiles.statusBadge.${source.status}`)}</span>
            </td>
            <td data-last-checked="">{formatTimestamp(source.lastCheckedAt, locale)}</td>
            <td>
              <button type="button" className="button" data-action="unwatch" disabled={working} onClick={() => onUnwatch(source)}>
                {unwatching === source.sourceId ? t("screen.watchedFiles.action.unwatching") : t("screen.watchedFiles.action.unwatch")}
              </button>
            </td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

// How many sources are watched, changed and out of reach.
function WatchedSummary({ summary }: { summary: ReturnType<typeof watchedSummary> }) {
  const { t } = useI18n();
  return (
    <dl className="capture-summary" data-summary="">
      <div data-count="total">
        <dt>{t("screen.watchedFiles.summary.total")}</dt>
        <dd>{summary.total}</dd>
      </div>
      <div data-count="changed">
        <dt>{t("screen.watchedFiles.summary.changed")}</dt>
        <dd>{summary.changed}</dd>
      </div>
      <div data-count="inaccessible">
        <dt>{t("screen.watchedFiles.summary.inaccessible")}</dt>
        <dd>{summary.inaccessible}</dd>
      </div>
    </dl>
  );
}
