import { useEffect, useRef, useState } from "react";
import { useI18n } from "../i18n/I18nProvider";
import { errorText } from "../ipc/errors";
import { invoke } from "../ipc/invoke";
import { isInShell } from "../ipc/shell";
import { asRecord, finiteNumber } from "../ipc/read";

type ListState = { phase: "loading" } | { phase: "success"; threadIds: number[] } | { phase: "error"; message: string | null };

// The threads that ask for a change of the concept's body. The page keeps
// their place at its end; until the backend answers the thread commands the
// panel shows their failure with a way to try again.
export function RevisionRequestsPanel({ conceptId }: { conceptId: string }) {
  const { t } = useI18n();
  const [state, setState] = useState<ListState>({ phase: "loading" });
  const [refresh, setRefresh] = useState(0);
  const latest = useRef(0);

  useEffect(() => {
    const request = ++latest.current;
    const id = conceptId.trim();
    if (id === "" || !isInShell()) {
      setState({ phase: "success", threadIds: [] });
      return;
    }
    setState({ phase: "loading" });
    invoke("list_revision_request_threads", { conceptId: id }).then(
      (reply) => {
        if (request !== latest.current) return;
        if (reply !== null && !Array.isArray(reply)) {
          setState({ phase: "error", message: "list_revision_request_threads returned an invalid payload list" });
          return;
        }
        const ids = (reply ?? []).map((item) => {
          const record = asRecord(item);
          return record === undefined ? undefined : (finiteNumber(record.threadId) ?? finiteNumber(record.thread_id) ?? finiteNumber(record.id));
        });
        if (ids.some((threadId) => threadId === undefined)) {
          setState({ phase: "error", message: "list_revision_request_threads returned an invalid thread summary" });
          return;
        }
        setState({ phase: "success", threadIds: ids as number[] });
      },
      (error: unknown) => {
        if (request !== latest.current) return;
        const message = errorText(error, "");
        setState({ phase: "error", message: message === "" ? null : message });
      },
    );
  }, [conceptId, refresh]);

  const loading = state.phase === "loading";
  return (
    <section className="wiki-panel wiki-revisions" aria-labelledby="wiki-revisions-title">
      <div className="wiki-panel__heading">
        <div>
          <h3 id="wiki-revisions-title">{t("screen.wikiPage.revisionRequests.title")}</h3>
          <span className="wiki-panel__note">{t("screen.wikiPage.revisionRequests.hint")}</span>
        </div>
        <button type="button" className="wiki-button" disabled={loading} onClick={() => setRefresh((count) => count + 1)}>
          {t(loading ? "screen.wikiPage.revisionRequests.refresh.pending" : "screen.wikiPage.revisionRequests.refresh.action")}
        </button>
      </div>
      <h4>{t("screen.wikiPage.revisionRequests.list.title")}</h4>
      <p className="wiki-panel__note">{t("screen.wikiPage.revisionRequests.list.copy")}</p>
      {state.phase === "loading" && <p className="wiki-status">{t("screen.wikiPage.revisionRequests.list.loading")}</p>}
      {state.phase === "error" && (
        <div className="wiki-alert wiki-revisions__error" role="alert">
          <span>{state.message ?? t("screen.wikiPage.revisionRequests.list.errorFallback")}</span>
          <button type="button" className="wiki-button" onClick={() => setRefresh((count) => count + 1)}>
            {t("screen.wikiPage.error.retry")}
          </button>
        </div>
      )}
      {state.phase === "success" && state.threadIds.length === 0 && (
        <p className="wiki-status">{t("screen.wikiPage.revisionRequests.list.empty")}</p>
      )}
    </section>
  );
}
