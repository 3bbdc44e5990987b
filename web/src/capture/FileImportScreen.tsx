import { FolderOpen } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useI18n } from "../i18n/I18nProvider";
import { errorText } from "../ipc/errors";
import { isInShell } from "../ipc/shell";
import type { ShellPanelProps } from "../shell/services";
import {
  completedKind,
  expandDocumentsPath,
  groupSkippedFiles,
  importErrorMessage,
  leftOutIsKnown,
  savedNotePaths,
  SKIPPED_REASON_TEXT,
  successCopyKey,
  visiblePath,
  type ImportKind,
  type ImportResult,
} from "./captureModel";
import { documentsDirectory, fileImportGateway, pickPath } from "./gateway";
import "./capture.css";

type Origin = "shell" | "stub";
interface Selection {
  kind: ImportKind;
  path: string;
  profile: "default";
  origin: Origin;
}
type ImportState =
  | { kind: "loading" }
  | { kind: "empty" }
  | { kind: "selected" }
  | { kind: "importing" }
  | { kind: "success"; policy: "normal" | "memo_only"; result: ImportResult; paths: string[]; origin: Origin }
  | { kind: "error"; message: string };

const DOCUMENTS = "~/Documents";
const origin = (): Origin => (isInShell() ? "shell" : "stub");
const initialSelection = (): Selection => ({ kind: "file", path: "", profile: "default", origin: origin() });

const STATE_TEXT = {
  loading: ["screen.fileImport.state.loading.title", "screen.fileImport.state.loading.copy"],
  empty: ["screen.fileImport.state.empty.title", "screen.fileImport.state.empty.copy"],
  selected: ["screen.fileImport.state.selected.title", "screen.fileImport.state.selected.copy"],
  importing: ["screen.fileImport.state.importing.title", "screen.fileImport.state.importing.copy"],
} as const;

export default function FileImportScreen({ shell, view }: ShellPanelProps) {
  const { t } = useI18n();
  const folder = (view.navigation.selectedFolderPath ?? "").trim();
  const [selection, setSelection] = useState<Selection>(initialSelection);
  const [state, setState] = useState<ImportState>({ kind: "loading" });
  const [memoOnly, setMemoOnly] = useState(false);
  const request = useRef(0);
  useEffect(() => {
    // eslint-disable-next-line react-hooks/set-state-in-effect -- leaves the loading state once the screen is shown
    setState((current) => (current.kind === "loading" ? { kind: "empty" } : current));
    return () => {
      request.current += 1;
    };
  }, []);

  const importing = state.kind === "importing";

  const chooseKind = (kind: ImportKind) => {
    if (importing) return;
    setSelection({ kind, path: "", profile: "default", origin: origin() });
    setState({ kind: "empty" });
  };

  const typePath = (value: string) => {
    if (importing) return;
    const path = value.trim();
    setSelection({ ...selection, path: value, origin: origin() });
    setState(path === "" ? { kind: "empty" } : { kind: "selected" });
  };

  const browse = async () => {
    if (importing || !isInShell()) return;
    const start = expandDocumentsPath(DOCUMENTS, await documentsDirectory());
    try {
      const chosen = await pickPath(selection.kind, start);
      if (chosen === null) return;
      setSelection({ kind: selection.kind, path: chosen, profile: "default", origin: "shell" });
      setState({ kind: "selected" });
    } catch (error) {
      setState({ kind: "error", message: importErrorMessage(errorText(error, ""), t) });
    }
  };

  const runImport = async () => {
    if (importing) return;
    const path = selection.path.trim();
    if (path === "") {
      setState({ kind: "error", message: t("screen.fileImport.validation.pathRequired") });
      return;
    }
    const mine = ++request.current;
    const policy = memoOnly ? "memo_only" : "normal";
    const from = origin();
    setState({ kind: "importing" });
    let result: ImportResult;
    try {
      result = await fileImportGateway.importTarget(path, folder === "" ? undefined : folder, policy);
    } catch (error) {
      if (mine === request.current) setState({ kind: "error", message: importErrorMessage(errorText(error, ""), t) });
      return;
    }
    const completed = completedKind(result.detectedKind, selection.kind);
    shell.onFileImportCompleted(completed.kind);
    let paths: string[];
    try {
      paths = result.importedSourceIds.length === 0 ? [] : savedNotePaths(await fileImportGateway.savedPaths(result.importedSourceIds));
    } catch {
      paths = [];
    }
    if (mine === request.current) setState({ kind: "success", policy, result, paths, origin: from });
  };

  const reset = () => {
    if (importing) return;
    setSelection(initialSelection());
    setState({ kind: "empty" });
  };

  const [title, copy] =
    state.kind === "success"
      ? [t("screen.fileImport.state.success.title"), t(successCopyKey(state.policy, state.result.detectedKind))]
      : state.kind === "error"
        ? [t("screen.fileImport.state.error.title"), state.message]
        : [t(STATE_TEXT[state.kind][0]), t(STATE_TEXT[state.kind][1])];

  return (
    <section className="capture-screen import-screen" aria-label={t("screen.fileImport.workspace")} data-state={state.kind}>
      <header className="capture-screen__header">
        <h2 className="capture-screen__title">{t("screen.fileImport.title")}</h2>
        <span className={`capture-badge capture-badge--${state.kind}`}>{title}</span>
      </header>
      <p className="capture-target">
        {t("screen.fileImport.targetFolder")}: <code>{folder === "" ? "notes" : folder}</code>
      </p>
      <p className="capture-hint">{t("screen.fileImport.description")}</p>

      <section className="card capture-card">
        <div className="capture-field">
          <span id="import-source-label">{t("screen.fileImport.source.label")}</span>
          <div className="capture-segmented" role="group" aria-labelledby="import-source-label">
            {(["file", "directory"] as const).map((kind) => (
              <button
                key={kind}
                type="button"
                className="capture-segmented__button"
                aria-pressed={selection.kind === kind}
                data-kind={kind}
                disabled={importing}
                onClick={() => chooseKind(kind)}
              >
                {t(kind === "file" ? "screen.fileImport.sourceOption.file" : "screen.fileImport.sourceOption.directory")}
              </button>
            ))}
          </div>
        </div>
        <div className="capture-path-row">
          <label className="capture-field capture-field--grow">
            <span>{t("screen.fileImport.path.label")}</span>
            <input
              className="field"
              name="import-path"
              value={selection.path}
              placeholder={DOCUMENTS}
              spellCheck={false}
              disabled={importing}
              onChange={(event) => typePath(event.target.value)}
            />
          </label>
          <button type="button" className="button" data-action="browse" disabled={importing} onClick={() => void browse()}>
            <FolderOpen aria-hidden size={14} />
            {t("screen.fileImport.action.browse")}
          </button>
        </div>
        <label className="capture-check">
          <input type="checkbox" name="memo-only" checked={memoOnly} disabled={importing} onChange={(event) => setMemoOnly(event.target.checked)} />
          <span>
            <strong>{t("screen.fileImport.memoOnly.label")}</strong>
            <span className="capture-hint">{t("screen.fileImport.memoOnly.description")}</span>
          </span>
        </label>
        <div className="capture-preview">
          <strong>{t("screen.fileImport.preview.title")}</strong>
          <p data-preview-path={selection.path.trim()}>{selection.path.trim() === "" ? t("screen.fileImport.preview.empty") : selection.path.trim()}</p>
          <p className="capture-hint">{t("screen.fileImport.preview.afterImport")}</p>
        </div>
      </section>

      <div
        className={`capture-status${state.kind === "error" ? " capture-status--error" : state.kind === "success" ? " capture-status--success" : ""}`}
        role={state.kind === "error" ? "alert" : "status"}
        data-banner={state.kind}
      >
        <strong>{title}</strong>
        <p>{copy}</p>
      </div>
      {importing && (
        <div className="capture-progress">
          <span id="import-progress-label">{t("screen.fileImport.progress.label")}</span>
          <progress aria-labelledby="import-progress-label" max={100} value={45} />
        </div>
      )}
      <div className="capture-actions">
        <button
          type="button"
          className="button button--primary"
          data-action="import"
          disabled={importing || selection.path.trim() === ""}
          onClick={() => void runImport()}
        >
          {t("screen.fileImport.action.import")}
        </button>
        <button type="button" className="button" data-action="reset" disabled={importing} onClick={reset}>
          {t("screen.fileImport.action.reset")}
        </button>
      </div>

      <ImportSummary state={state} />
    </section>
  );
}

// What the last import did: how many notes it wrote, how many files it left
// out and why, and where the notes went.
function ImportSummary({ state }: { state: ImportState }) {
  const { t } = useI18n();
  const leftOut = state.kind === "success" && leftOutIsKnown(state.result.detectedKind) ? state.result.skippedFiles : undefined;
  return (
    <section className="card capture-card" aria-labelledby="import-summary-title" data-summary={state.kind}>
      <h3 id="import-summary-title">{t("screen.fileImport.summary.title")}</h3>
      {state.kind !== "success" && state.kind !== "error" ? (
        <p className="capture-hint">{t("screen.fileImport.summary.pending")}</p>
      ) : (
        <>
          <dl className="capture-summary">
            <div data-count="success">
              <dt>{t("screen.fileImport.summary.imported")}</dt>
              <dd>{state.kind === "success" ? state.result.importedSourceIds.length : 0}</dd>
            </div>
            {leftOut !== undefined && (
              <div data-count="skipped">
                <dt>{t("screen.fileImport.summary.leftOut")}</dt>
                <dd>{leftOut.length}</dd>
              </div>
            )}
            <div data-count="errors">
              <dt>{t("screen.fileImport.summary.errors")}</dt>
              <dd>{state.kind === "error" ? 1 : 0}</dd>
            </div>
          </dl>
          {state.kind === "error" ? (
            <p>{state.message}</p>
          ) : (
            <>
              {state.paths.length > 0 ? (
                <>
                  <strong>{t("screen.fileImport.summary.savedPaths")}</strong>
                  <ul className="capture-paths">
                    {state.paths.map((path) => (
                      <li key={path} data-saved-path={path}>
                        <code>{path}</code>
                      </li>
                    ))}
                  </ul>
                </>
              ) : (
                state.result.importedSourceIds.length > 0 && <p className="capture-hint">{t("screen.fileImport.summary.savedPathsUnavailable")}</p>
              )}
              {leftOut !== undefined && leftOut.length > 0 && <LeftOutFiles files={leftOut} />}
            </>
          )}
        </>
      )}
    </section>
  );
}

// The files a folder import left out, under their reason, paths sorted.
function LeftOutFiles({ files }: { files: ImportResult["skippedFiles"] }) {
  const { t } = useI18n();
  return (
    <div className="capture-left-out" data-left-out={files.length}>
      <strong>{t("screen.fileImport.leftOut.title")}</strong>
      {groupSkippedFiles(files).map((group) => (
        <section key={group.reason} data-reason={group.reason}>
          <p className="capture-hint">{t(SKIPPED_REASON_TEXT[group.reason], { count: group.files.length })}</p>
          <ul className="capture-paths">
            {group.files.map((file) => (
              <li key={file.path} data-left-out-path={file.path}>
                <code>{visiblePath(file.path)}</code>
                {file.error !== null && <span className="capture-hint"> — {importErrorMessage(file.error, t)}</span>}
              </li>
            ))}
          </ul>
        </section>
      ))}
    </div>
  );
}
