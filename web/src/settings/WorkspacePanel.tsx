import { useCallback, useEffect, useRef, useState } from "react";
import { useI18n, type Translate } from "../i18n/I18nProvider";
import { shellOperations } from "../ipc";
import { errorText } from "../ipc/errors";
import { ownFileErrorText } from "./ownFileErrors";
import { useAlertDialog, type AlertQuestion } from "../shell/AlertDialog";
import { agreeToLeave, flushPendingWork } from "../shell/leaveGuard";
import { Badge } from "./parts";
import { useWorkspaceMenu, type OpenMenu } from "./useWorkspaceMenu";
import { registryClient } from "./gateway";
import { activeEntry, lastOpenedText, menuItemRules, type RegistrySnapshot, type WorkspaceEntry } from "./workspaces";

type PanelState =
  | { kind: "closed" }
  | { kind: "loading"; snapshot: RegistrySnapshot | null }
  | { kind: "ready"; snapshot: RegistrySnapshot }
  | { kind: "error"; message: string; snapshot: RegistrySnapshot | null };
type Busy = "add" | "switch" | "remove" | "delete" | null;

const snapshotOf = (state: PanelState) => (state.kind === "closed" ? null : state.snapshot);

interface WorkspaceRowProps {
  entry: WorkspaceEntry;
  isActive: boolean;
  expanded: boolean;
  onMenu(trigger: HTMLElement): void;
}

// One workspace: its name, badges, path, last opening and its menu button.
function WorkspaceRow({ entry, isActive, expanded, onMenu }: WorkspaceRowProps) {
  const { t, locale } = useI18n();
  return (
    <li className="settings-workspaces__entry" data-workspace-root={entry.rootPath}>
      <div className="settings-workspaces__entry-text">
        <span className="settings-inline">
          <strong>{entry.name}</strong>
          {isActive && <Badge tone="success">{t("screen.settings.workspaceSelector.badge.active")}</Badge>}
          {entry.status === "missing" && <Badge tone="warning">{t("screen.settings.workspaceSelector.badge.missing")}</Badge>}
        </span>
        <span className="settings-workspaces__path">{entry.rootPath}</span>
        {entry.lastOpenedAt !== null && (
          <span className="settings-workspaces__path">
            {t("screen.settings.workspaceSelector.lastOpened", { value: lastOpenedText(entry.lastOpenedAt, locale) })}
          </span>
        )}
      </div>
      <button
        type="button"
        className="button"
        aria-label={t("screen.settings.workspaceSelector.action.menu")}
        aria-haspopup="menu"
        aria-expanded={expanded}
        data-workspace-menu
        onClick={(event) => onMenu(event.currentTarget)}
      >
        ...
      </button>
    </li>
  );
}

// The workspaces of the per-user registry: add an existing folder, switch
// (after asking, and after asking about unsaved text), forget or delete one.
// The question before a workspace is forgotten, or deleted with its folder.
function forgetQuestion(t: Translate, entry: WorkspaceEntry, kind: "remove" | "delete"): AlertQuestion {
  return kind === "remove"
    ? {
        name: "removeWorkspace",
        title: t("screen.settings.workspaceSelector.action.remove"),
        message: t("screen.settings.workspaceSelector.remove.confirm", { name: entry.name }),
        confirmLabel: t("screen.settings.workspaceSelector.action.remove"),
      }
    : {
        name: "deleteWorkspace",
        title: t("screen.settings.workspaceSelector.action.delete"),
        message: t("screen.settings.workspaceSelector.delete.confirm", { name: entry.name, path: entry.rootPath }),
        confirmLabel: t("screen.settings.workspaceSelector.action.delete"),
        tone: "danger",
      };
}

export function WorkspacePanel({ activeRoot }: { activeRoot: string }) {
  const { t } = useI18n();
  const { dialog, ask } = useAlertDialog();
  const [state, setState] = useState<PanelState>({ kind: "closed" });
  const [busy, setBusy] = useState<Busy>(null);
  const [feedback, setFeedback] = useState<string | null>(null);
  const { menu, setMenu, openFor } = useWorkspaceMenu();
  const requests = useRef(0);

  const load = useCallback(() => {
    const request = ++requests.current;
    setState((current) => ({ kind: "loading", snapshot: snapshotOf(current) }));
    registryClient.list().then(
      (snapshot) => {
        if (request !== requests.current) return;
        setState({ kind: "ready", snapshot });
        setFeedback(null);
      },
      (error: unknown) => {
        if (request !== requests.current) return;
        setState((current) => ({ kind: "error", message: errorText(error, ""), snapshot: snapshotOf(current) }));
      },
    );
  }, []);

  const showSnapshot = (snapshot: RegistrySnapshot) => setState({ kind: "ready", snapshot });

  const add = async () => {
    setBusy("add");
    setFeedback(null);
    try {
      const folder = await shellOperations.openDialog({ directory: true, multiple: false, defaultPath: activeRoot });
      if (folder === null) return;
      showSnapshot(await registryClient.open(folder));
      setFeedback(t("screen.settings.workspaceSelector.feedback.added"));
    } catch (error) {
      setFeedback(`${t("screen.settings.workspaceSelector.feedback.addError")}\n\n${ownFileErrorText(errorText(error, ""), t)}`.trim());
    } finally {
      setBusy(null);
    }
  };

  const switchTo = async (entry: WorkspaceEntry) => {
    setMenu(null);
    const yes = await ask({
      name: "switchWorkspace",
      title: t("screen.settings.workspaceSelector.action.switch"),
      message: t("screen.settings.workspaceSelector.switch.confirm", { name: entry.name }),
      confirmLabel: t("screen.settings.workspaceSelector.action.switch"),
    });
    if (!yes) return;
    setBusy("switch");
    try {
      // Unsaved text is settled here, before the registry names the other
      // workspace: declining leaves everything as it was.
      const unsaved = await flushPendingWork();
      if (unsaved > 0) {
        const drop = await ask({
          name: "switchUnsaved",
          title: t("screen.settings.workspaceSelector.unsavedConfirm.title"),
          message: t("screen.settings.workspaceSelector.unsavedConfirm", { count: unsaved }),
          confirmLabel: t("screen.settings.workspaceSelector.unsavedConfirm.discard"),
          tone: "danger",
        });
        if (!drop) return;
      }
      agreeToLeave(true);
      const result = await registryClient.switchTo(entry.rootPath);
      if (result.error !== null) {
        agreeToLeave(false);
        setFeedback(`${t("screen.settings.workspaceSelector.feedback.switchError")}\n\n${result.error}`);
        return;
      }
      load();
      setFeedback(
        t(result.restartStarted ? "screen.settings.workspaceSelector.feedback.restartStarted" : "screen.settings.workspaceSelector.feedback.restartPending"),
      );
    } catch (error) {
      agreeToLeave(false);
      setFeedback(`${t("screen.settings.workspaceSelector.feedback.switchError")}\n\n${errorText(error, "")}`.trim());
    } finally {
      setBusy(null);
    }
  };

  const forget = async (entry: WorkspaceEntry, kind: "remove" | "delete") => {
    setMenu(null);
    const yes = await ask(forgetQuestion(t, entry, kind));
    if (!yes) return;
    setBusy(kind);
    try {
      showSnapshot(await (kind === "remove" ? registryClient.remove(entry.rootPath) : registryClient.delete(entry.rootPath)));
      setFeedback(t(kind === "remove" ? "screen.settings.workspaceSelector.feedback.removed" : "screen.settings.workspaceSelector.feedback.deleted"));
    } catch (error) {
      const failed = kind === "remove" ? "screen.settings.workspaceSelector.feedback.removeError" : "screen.settings.workspaceSelector.feedback.deleteError";
      setFeedback(`${t(failed)}\n\n${errorText(error, "")}`.trim());
    } finally {
      setBusy(null);
    }
  };

  const snapshot = snapshotOf(state);
  const active = snapshot === null ? undefined : activeEntry(snapshot, activeRoot);
  const open = state.kind !== "closed";
  const menuEntry = menu === null ? undefined : snapshot?.workspaces.find((entry) => entry.rootPath === menu.rootPath);

  return (
    <div className="settings-workspaces" data-settings-workspaces>
      <div className="settings-row">
        <div className="settings-workspaces__entry-text">
          <strong>{active?.name ?? t("screen.settings.workspaceSelector.activeFallback")}</strong>
          <span className="settings-workspaces__path">{active?.rootPath ?? activeRoot}</span>
        </div>
        <button
          type="button"
          className="button"
          aria-expanded={open}
          data-workspace-toggle
          onClick={() => {
            if (open) {
              requests.current += 1;
              setState({ kind: "closed" });
              setFeedback(null);
              setMenu(null);
            } else {
              load();
            }
          }}
        >
          {t(open ? "screen.settings.workspaceSelector.close" : "screen.settings.workspaceSelector.open")}
        </button>
      </div>
      {open && (
        <>
          <div className="settings-inline">
            <button type="button" className="button" data-workspace-add disabled={busy !== null} onClick={() => void add()}>
              {t(busy === "add" ? "screen.settings.workspaceSelector.action.adding" : "screen.settings.workspaceSelector.action.add")}
            </button>
            <button type="button" className="button" disabled={state.kind === "loading"} onClick={load}>
              {t("screen.settings.workspaceSelector.action.refresh")}
            </button>
          </div>
          <p className="settings-hint">{t("screen.settings.workspaceSelector.restartNote")}</p>
          {state.kind === "loading" && <p className="settings-hint">{t("screen.settings.workspaceSelector.loading")}</p>}
          {state.kind === "error" && (
            <p className="settings-field__error" role="alert">
              {ownFileErrorText(state.message, t)}
            </p>
          )}
          {feedback !== null && (
            <p className="settings-banner" role="status" data-workspace-feedback>
              {feedback}
            </p>
          )}
          {snapshot !== null && snapshot.workspaces.length === 0 && <p className="settings-hint">{t("screen.settings.workspaceSelector.empty")}</p>}
          {snapshot !== null && snapshot.workspaces.length > 0 && (
            <ul className="settings-workspaces__list">
              {snapshot.workspaces.map((entry) => {
                const isActive = entry === active;
                const expanded = menu?.rootPath === entry.rootPath;
                return (
                  <WorkspaceRow
                    key={entry.rootPath}
                    entry={entry}
                    isActive={isActive}
                    expanded={expanded}
                    onMenu={(trigger) => (expanded ? setMenu(null) : openFor(entry.rootPath, trigger))}
                  />
                );
              })}
            </ul>
          )}
        </>
      )}
      {menu !== null && menuEntry !== undefined && (
        <WorkspaceMenu
          menu={menu}
          rules={menuItemRules(menuEntry, menuEntry === active, busy !== null)}
          busy={busy}
          onSwitch={() => void switchTo(menuEntry)}
          onRemove={() => void forget(menuEntry, "remove")}
          onDelete={() => void forget(menuEntry, "delete")}
        />
      )}
      {dialog}
    </div>
  );
}

function WorkspaceMenu({
  menu,
  rules,
  busy,
  onSwitch,
  onRemove,
  onDelete,
}: {
  menu: NonNullable<OpenMenu>;
  rules: ReturnType<typeof menuItemRules>;
  busy: Busy;
  onSwitch(): void;
  onRemove(): void;
  onDelete(): void;
}) {
  const { t } = useI18n();
  const first = useRef<HTMLDivElement>(null);
  useEffect(() => {
    // Without preventScroll the focus may scroll the stage, and a scroll closes the menu.
    first.current?.querySelector<HTMLButtonElement>("button:not(:disabled)")?.focus({ preventScroll: true });
  }, []);
  return (
    <div
      ref={first}
      className="settings-menu"
      role="menu"
      data-workspace-menu
      style={{ left: menu.left, top: menu.top }}
      onKeyDown={(event) => {
        if (event.key !== "ArrowDown" && event.key !== "ArrowUp") return;
        event.preventDefault();
        const items = [...(first.current?.querySelectorAll<HTMLButtonElement>("button:not(:disabled)") ?? [])];
        const at = items.indexOf(document.activeElement as HTMLButtonElement);
        const step = event.key === "ArrowDown" ? 1 : -1;
        items[(at + step + items.length) % items.length]?.focus({ preventScroll: true });
      }}
    >
      <button type="button" role="menuitem" className="settings-menu__item" data-menu-item="switch" disabled={!rules.switch} onClick={onSwitch}>
        {t("screen.settings.workspaceSelector.action.switch")}
      </button>
      <button type="button" role="menuitem" className="settings-menu__item" data-menu-item="remove" disabled={!rules.remove} onClick={onRemove}>
        {t(busy === "remove" ? "screen.settings.workspaceSelector.action.removing" : "screen.settings.workspaceSelector.action.remove")}
      </button>
      <button
        type="button"
        role="menuitem"
        className="settings-menu__item settings-menu__item--danger"
        data-menu-item="delete"
        disabled={!rules.delete}
        onClick={onDelete}
      >
        {t(busy === "delete" ? "screen.settings.workspaceSelector.action.deleting" : "screen.settings.workspaceSelector.action.delete")}
      </button>
    </div>
  );
}
