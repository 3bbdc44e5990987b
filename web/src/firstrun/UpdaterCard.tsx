import { useEffect, useState } from "react";
import { useI18n } from "../i18n/I18nProvider";
import { isInShell } from "../ipc/shell";
import { appVersion } from "../ipc/shellOperations";
import { updateStatusText } from "./updateChecker";
import { updateChecker, useUpdateCheckerState } from "./updaterStore";
import "./firstrun.css";

// The "App updates" card of the settings screen.
export function UpdaterCard() {
  const { t } = useI18n();
  const { status, checking, autoCheck } = useUpdateCheckerState();
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    if (!isInShell()) return;
    let alive = true;
    appVersion().then(
      (value) => alive && setVersion(value),
      () => {},
    );
    return () => {
      alive = false;
    };
  }, []);
  const release = status.kind === "available" || status.kind === "readyToInstall" ? status : null;
  return (
    <section className="card settings-card updater-card" data-settings-card="updates" aria-labelledby="updater-card-title" data-update-status={status.kind}>
      <h2 id="updater-card-title" className="settings-card__title">
        {t("screen.settings.updater.title")}
      </h2>
      <dl className="updater-card__facts">
        <dt>{t("screen.settings.updater.currentVersion.label")}</dt>
        <dd data-testid="updater-current-version">{version ?? "—"}</dd>
        {release !== null && (
          <>
            <dt>{t("screen.settings.updater.latestVersion.label")}</dt>
            <dd>{release.version}</dd>
            {release.date !== null && (
              <>
                <dt>{t("screen.settings.updater.releaseDate.label")}</dt>
                <dd>{release.date}</dd>
              </>
            )}
            {release.notes !== null && (
              <>
                <dt>{t("screen.settings.updater.releaseNotes.label")}</dt>
                <dd>
                  <pre className="updater-card__notes">{release.notes}</pre>
                </dd>
              </>
            )}
          </>
        )}
      </dl>
      <p className="updater-card__status" role="status" data-testid="updater-status">
        {updateStatusText(t, status)}
      </p>
      <div className="firstrun-panel__actions updater-card__actions">
        <button type="button" className="button" disabled={checking || status.kind === "downloading"} onClick={() => void updateChecker.checkNow()}>
          {checking ? t("screen.settings.updater.action.checking") : t("screen.settings.updater.action.checkNow")}
        </button>
        {status.kind === "available" && (
          <button type="button" className="button button--primary" onClick={() => void updateChecker.download()}>
            {t("screen.settings.updater.action.download")}
          </button>
        )}
        {status.kind === "readyToInstall" && (
          <button type="button" className="button button--primary" onClick={() => void updateChecker.installAndRestart()}>
            {t("screen.settings.updater.action.installAndRestart")}
          </button>
        )}
      </div>
      <label className="updater-card__switch">
        <input type="checkbox" checked={autoCheck} onChange={(event) => updateChecker.setAutoCheck(event.target.checked)} />
        <span>{t("screen.settings.updater.autoCheck.label")}</span>
      </label>
      <p className="setup-flow__hint">{t("screen.settings.updater.autoCheck.hint")}</p>
    </section>
  );
}
