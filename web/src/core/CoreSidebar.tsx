import { useEffect, useRef, useState } from "react";
import { useI18n } from "../i18n/I18nProvider";
import { errorText } from "../ipc/errors";
import type { SidebarPanelProps } from "../shell/services";
import { fetchCoreConcepts } from "../wiki/gateway";
import { appendFailure, budgetFill, type CoreView } from "../wiki/model";
import "../wiki/wiki.css";

type CoreState = { phase: "loading" } | { phase: "success"; view: CoreView } | { phase: "error"; message: string | null };

// The panel of the core tab: the core set in rank order with its token
// budget; choosing a concept opens its page from this tab.
export function CoreSidebar({ shell, view }: SidebarPanelProps) {
  const { t } = useI18n();
  const [state, setState] = useState<CoreState>({ phase: "loading" });
  const [reload, setReload] = useState(0);
  const latest = useRef(0);

  useEffect(() => {
    const request = ++latest.current;
    // eslint-disable-next-line react-hooks/set-state-in-effect -- shows the loading state as soon as the input changes; the answer lands later
    setState({ phase: "loading" });
    fetchCoreConcepts().then(
      (core) => request === latest.current && setState({ phase: "success", view: core }),
      (error: unknown) => {
        if (request !== latest.current) return;
        const message = errorText(error, "");
        setState({ phase: "error", message: message === "" ? null : message });
      },
    );
    // A reply after the panel went away finds a newer request number.
    return () => {
      latest.current += 1;
    };
  }, [reload]);

  const budget = state.phase === "success" ? state.view.budget : { budgetTokens: 0, usedTokens: 0, coreConceptCount: 0, totalConceptCount: 0 };
  const fill = budgetFill(budget.usedTokens, budget.budgetTokens);
  const activeConceptId = view.navigation.wikiConceptId;

  return (
    <section className="core-sidebar" aria-label={t("sidebar.core.workspace.label")}>
      <div className="core-sidebar__summary">
        <div className="core-card" data-card="budget">
          <span className="core-card__label">{t("sidebar.core.summary.budget")}</span>
          <div
            className="core-card__bar"
            role="progressbar"
            aria-label={t("sidebar.core.summary.budget")}
            aria-valuemin={0}
            aria-valuemax={budget.budgetTokens}
            aria-valuenow={budget.usedTokens}
            aria-valuetext={`${budget.usedTokens} / ${budget.budgetTokens}`}
          >
            <span className="core-card__fill" style={{ width: `${fill}%` }} />
          </div>
          <span className="core-card__value">
            {budget.usedTokens} / {budget.budgetTokens}
          </span>
        </div>
        <div className="core-card" data-card="count">
          <span className="core-card__label">{t("sidebar.core.summary.coreCount")}</span>
          <span className="core-card__value core-card__value--large">
            {budget.coreConceptCount} / {budget.totalConceptCount}
          </span>
        </div>
      </div>

      {state.phase === "loading" && (
        <div className="wiki-status-block">
          <p className="wiki-status-block__title">{t("sidebar.core.loading.title")}</p>
          <p>{t("sidebar.core.loading.body")}</p>
        </div>
      )}
      {state.phase === "error" && (
        <div className="wiki-alert" role="alert">
          <strong>{t("sidebar.core.error.title")}</strong>
          <span>{appendFailure(t("sidebar.core.error.body"), state.message)}</span>
          <button type="button" className="button" onClick={() => setReload((count) => count + 1)}>
            {t("sidebar.core.error.retry")}
          </button>
        </div>
      )}
      {state.phase === "success" && state.view.concepts.length === 0 && (
        <div className="wiki-status-block">
          <p className="wiki-status-block__title">{t("sidebar.core.empty.title")}</p>
          <p>{t("sidebar.core.empty.body")}</p>
        </div>
      )}
      {state.phase === "success" && state.view.concepts.length > 0 && (
        <ol className="core-sidebar__list">
          {state.view.concepts.map((concept, index) => (
            <li key={concept.conceptId} className="core-item" data-concept-id={concept.conceptId}>
              <button
                type="button"
                className="core-item__button"
                aria-pressed={concept.conceptId === activeConceptId}
                onClick={() => shell.onOpenScreen({ screenId: "wikiPage", tabId: "core", conceptId: concept.conceptId })}
              >
                <span className="core-item__rank">{index + 1}</span>
                <span className="core-item__text">
                  <span className="core-item__name">{concept.name}</span>
                  <span className="wiki-badges">
                    <span className="wiki-badge">
                      {t("sidebar.core.item.importance")} {concept.importance.toFixed(2)}
                    </span>
                    <span className="wiki-badge wiki-badge--quiet">
                      {concept.tokenCount} {t("sidebar.core.summary.tokens")}
                    </span>
                  </span>
                  <span className="core-item__description">
                    {concept.description.trim() !== "" ? concept.description : t("sidebar.core.item.fallbackDescription")}
                  </span>
                </span>
              </button>
            </li>
          ))}
        </ol>
      )}
    </section>
  );
}
