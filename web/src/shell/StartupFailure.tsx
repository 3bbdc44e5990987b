import { useI18n } from "../i18n/I18nProvider";
import "./startupFailure.css";

// The whole window when the program could not start: what happened, in the
// user's language, and the reason as the program gave it (it names the
// workspace or file at fault). Closing the window ends the program.
export function StartupFailure({ reason }: { reason: string }) {
  const { t, locale } = useI18n();
  return (
    <main className="startup-failure" lang={locale} role="alert">
      <div className="startup-failure__panel">
        <h1 className="startup-failure__title">{t("shell.startupFailure.title")}</h1>
        <p className="startup-failure__message">{t("shell.startupFailure.message")}</p>
        <p className="startup-failure__reason">{reason}</p>
      </div>
    </main>
  );
}
