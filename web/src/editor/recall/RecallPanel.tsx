import { X } from "lucide-react";
import { useI18n } from "../../i18n/I18nProvider";
import "./recall.css";
import type { RecallPanelState } from "./useRecall";

// The "Recall Results" region at the lower right of the editor.
export function RecallPanel({ panel, onOpen, onClose }: { panel: RecallPanelState; onOpen: (conceptId: string) => void; onClose: () => void }) {
  const { t } = useI18n();
  if (panel.kind === "closed") return null;
  return (
    <section className="recall-panel" role="region" aria-label={t("screen.textEditor.recall.resultsLabel")} aria-live="polite">
      <header className="recall-panel__header">
        <h2 className="recall-panel__title">{t("screen.textEditor.recall.resultsTitle")}</h2>
        <button
          type="button"
          className="icon-button recall-panel__close"
          aria-label={t("screen.textEditor.recall.close")}
          title={t("screen.textEditor.recall.close")}
          onClick={onClose}
        >
          <X aria-hidden size={14} />
        </button>
      </header>
      {panel.kind === "results" ? (
        <ul className="recall-panel__list">
          {panel.candidates.map((candidate) => (
            <li key={candidate.conceptId} className="recall-panel__item" data-concept-id={candidate.conceptId}>
              <div className="recall-panel__text">
                <strong className="recall-panel__name">{candidate.name}</strong>
                <p className="recall-panel__reason">{candidate.reason}</p>
              </div>
              <button type="button" className="button recall-panel__open" onClick={() => onOpen(candidate.conceptId)}>
                {t("screen.textEditor.recall.open")}
              </button>
            </li>
          ))}
        </ul>
      ) : (
        <p className="recall-panel__message" data-kind={panel.kind}>
          {panel.kind === "message" ? t(panel.key) : panel.text}
        </p>
      )}
    </section>
  );
}
