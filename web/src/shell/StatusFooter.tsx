import { Settings } from "lucide-react";
import { useI18n } from "../i18n/I18nProvider";
import type { footerMetrics } from "./footerModel";
import type { EditorFooterReport } from "./services";

interface StatusFooterProps {
  metrics: ReturnType<typeof footerMetrics>;
  // What the editor reports while it is shown (null elsewhere).
  editorReport: EditorFooterReport | null;
  editorShown: boolean;
  onOpenSettings(): void;
}

// The one-line footer: the settings button, the metric chips and the editor's facts.
export function StatusFooter({ metrics, editorReport, editorShown, onOpenSettings }: StatusFooterProps) {
  const { t } = useI18n();
  return (
    <footer className="status-footer" aria-label={t("shell.footer.label")}>
      <button
        type="button"
        className="icon-button status-footer__settings"
        aria-label={t("sidebar.settings")}
        title={t("sidebar.settings")}
        onClick={onOpenSettings}
      >
        <Settings aria-hidden size={14} />
      </button>
      <ul className="status-footer__metrics">
        {metrics.map((metric) => (
          <li key={metric.id} className="metric" data-metric={metric.id} data-tone={metric.tone ?? "none"}>
            <span className="metric__label">{metric.label}:</span>
            {metric.tone !== null && <span className={`metric__dot metric__dot--${metric.tone}`} aria-hidden />}
            <span className="metric__value">{metric.value}</span>
          </li>
        ))}
      </ul>
      <div className="status-footer__actions" aria-live="polite">
        {editorReport?.recalling === true && <span className="metric">{t("footer.recall.running")}</span>}
        {editorShown && editorReport !== null && (
          <>
            {editorReport.characterCount !== null && (
              <span className="metric">
                {t("screen.textEditor.characterCount.label")}: {editorReport.characterCount}
              </span>
            )}
            <span className="metric">
              {t(
                editorReport.saveStatus === "saving"
                  ? "screen.textEditor.status.saving"
                  : editorReport.saveStatus === "saved"
                    ? "screen.textEditor.status.saved"
                    : "screen.textEditor.status.unsaved",
              )}
            </span>
          </>
        )}
      </div>
    </footer>
  );
}
