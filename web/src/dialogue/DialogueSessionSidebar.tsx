import { Plus } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { Menu, MenuItem, Popover } from "react-aria-components";
import { useI18n } from "../i18n/I18nProvider";
import { errorText } from "../ipc/errors";
import { AlertDialog } from "../shell/AlertDialog";
import type { SidebarPanelProps } from "../shell/services";
import * as gateway from "./gateway";
import { filterSessions, type RenameEditor, renameEditor, type SessionRecord, sessionTitle, toShellSession } from "./model";
import "./dialogue.css";

type ListState = { phase: "loading" } | { phase: "success"; sessions: SessionRecord[] } | { phase: "error"; message: string | null };

function failureOf(error: unknown): ListState {
  const detail = errorText(error, "");
  return { phase: "error", message: detail === "" ? null : detail };
}

// The dialogue sessions with a title filter, "+" for a new one, and a
// context menu to rename or delete one.
export function DialogueSessionSidebar({ shell, view }: SidebarPanelProps) {
  const { t } = useI18n();
  const selectedId = view.dialogueSession?.id ?? null;
  const untitled = t("sidebar.dialogue.item.untitled");
  const [list, setList] = useState<ListState>({ phase: "loading" });
  const [filter, setFilter] = useState("");
  const [reload, setReload] = useState(0);
  const [busy, setBusy] = useState<string | null>(null);
  const [menu, setMenu] = useState<{ x: number; y: number; session: SessionRecord } | null>(null);
  const [renaming, setRenaming] = useState<{ session: SessionRecord; text: string } | null>(null);
  const renameKeys = useRef<RenameEditor | null>(null);
  const [deleting, setDeleting] = useState<SessionRecord | null>(null);

  const selectedRef = useRef(selectedId);
  // eslint-disable-next-line react-hooks/refs -- keeps the latest value for callbacks and effects that outlive this render
  selectedRef.current = selectedId;
  const selectRef = useRef(shell.onSelectDialogueSession);
  // eslint-disable-next-line react-hooks/refs -- keeps the latest value for callbacks and effects that outlive this render
  selectRef.current = shell.onSelectDialogueSession;

  const request = useRef(0);
  useEffect(() => {
    const mine = ++request.current;
    // eslint-disable-next-line react-hooks/set-state-in-effect -- shows the loading state as soon as the input changes; the answer lands later
    setList({ phase: "loading" });
    gateway.listSessions().then(
      (sessions) => {
        if (mine !== request.current) return;
        setList({ phase: "success", sessions });
        const selected = selectedRef.current;
        if (selected === null) {
          if (sessions.length > 0) selectRef.current(toShellSession(sessions[0]));
          return;
        }
        // The shell's copy of the selected session takes a new title.
        const fresh = sessions.find((session) => session.sessionId === selected);
        if (fresh !== undefined) selectRef.current(toShellSession(fresh));
      },
      (error: unknown) => mine === request.current && setList(failureOf(error)),
    );
  }, [view.refreshKeys.dialogue, reload]);
  // A reply after the sidebar closed is dropped.
  useEffect(() => () => void (request.current += 1), []);

  const reloadList = useCallback(() => setReload((n) => n + 1), []);

  const createSession = async () => {
    setBusy("create");
    try {
      const created = await gateway.createSession();
      shell.onSelectDialogueSession(toShellSession(created));
      reloadList();
    } catch (error) {
      setList(failureOf(error));
    } finally {
      setBusy(null);
    }
  };

  const runOnSession = async (sessionId: string, action: () => Promise<void>, after?: () => void) => {
    setBusy(sessionId);
    try {
      await action();
      after?.();
      reloadList();
    } catch (error) {
      setList(failureOf(error));
    } finally {
      setBusy(null);
    }
  };

  const startRename = (session: SessionRecord) => {
    renameKeys.current = renameEditor(
      session,
      (sessionId, title) => void runOnSession(sessionId, () => gateway.renameSession(sessionId, title)),
      () => {
        renameKeys.current = null;
        setRenaming(null);
      },
    );
    setRenaming({ session, text: session.title ?? "" });
  };

  const confirmDelete = (session: SessionRecord) => {
    setDeleting(null);
    void runOnSession(
      session.sessionId,
      () => gateway.deleteSession(session.sessionId),
      () => {
        if (selectedRef.current === session.sessionId) shell.onSelectDialogueSession(null);
      },
    );
  };

  const sessions = list.phase === "success" ? list.sessions : [];
  const shown = filterSessions(sessions, filter, untitled);

  return (
    <div className="dialogue-sidebar" aria-label={t("sidebar.dialogue.workspace.label")}>
      <div className="dialogue-sidebar__header">
        <input
          type="search"
          className="dialogue-sidebar__filter"
          aria-label={t("sidebar.dialogue.search.label")}
          placeholder={t("sidebar.dialogue.search.placeholder")}
          value={filter}
          disabled={sessions.length === 0}
          onChange={(event) => setFilter(event.target.value)}
        />
        <button
          type="button"
          className="icon-button dialogue-sidebar__new"
          aria-label={t("sidebar.dialogue.action.new")}
          title={t("sidebar.dialogue.action.new")}
          disabled={busy === "create"}
          onClick={() => void createSession()}
        >
          <Plus aria-hidden size={16} />
        </button>
      </div>
      {list.phase === "loading" && <p className="dialogue-sidebar__status">{t("sidebar.dialogue.status.loading")}</p>}
      {list.phase === "error" && (
        <div className="dialogue-sidebar__status dialogue-sidebar__status--error" role="alert">
          <p>{t("sidebar.dialogue.status.error")}</p>
          {list.message !== null && <p className="dialogue-sidebar__message">{list.message}</p>}
          <button type="button" className="button" onClick={reloadList}>
            {t("sidebar.dialogue.action.retry")}
          </button>
        </div>
      )}
      {list.phase === "success" && sessions.length === 0 && <p className="dialogue-sidebar__status">{t("sidebar.dialogue.status.empty")}</p>}
      {list.phase === "success" && sessions.length > 0 && shown.length === 0 && (
        <p className="dialogue-sidebar__status">{t("sidebar.dialogue.status.empty.filtered")}</p>
      )}
      {shown.length > 0 && (
        <ul className="dialogue-sidebar__list" onScroll={() => setMenu(null)}>
          {shown.map((session) => (
            <li key={session.sessionId} className="dialogue-sidebar__item" data-session-id={session.sessionId}>
              {renaming?.session.sessionId === session.sessionId ? (
                <input
                  className="dialogue-sidebar__rename"
                  aria-label={t("sidebar.dialogue.rename.prompt")}
                  value={renaming.text}
                  ref={focusOnceSettled}
                  onChange={(event) => setRenaming({ session, text: event.target.value })}
                  onKeyDown={(event) => {
                    if (renameKeys.current?.key(event.key, event.currentTarget.value, event.nativeEvent.isComposing) === true) {
                      event.preventDefault();
                    }
                  }}
                  onBlur={(event) => renameKeys.current?.blur(event.currentTarget.value)}
                />
              ) : (
                <button
                  type="button"
                  className="dialogue-sidebar__session"
                  aria-pressed={session.sessionId === selectedId}
                  onClick={() => shell.onSelectDialogueSession(toShellSession(session))}
                  onContextMenu={(event) => {
                    event.preventDefault();
                    setMenu({ x: event.clientX, y: event.clientY, session });
                  }}
                  onKeyDown={(event) => {
                    if (event.key === "ContextMenu" || (event.key === "F10" && event.shiftKey)) {
                      event.preventDefault();
                      const box = event.currentTarget.getBoundingClientRect();
                      setMenu({ x: box.left + 16, y: box.bottom, session });
                    }
                  }}
                >
                  {sessionTitle(session, untitled)}
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
      {menu !== null && (
        <SessionMenu
          menu={menu}
          busy={busy === menu.session.sessionId}
          onClose={() => setMenu(null)}
          onRename={() => startRename(menu.session)}
          onDelete={() => setDeleting(menu.session)}
        />
      )}
      {deleting !== null && (
        <AlertDialog
          name="deleteSession"
          title={t("sidebar.dialogue.delete.title")}
          message={t("sidebar.dialogue.delete.confirm")}
          cancelLabel={t("sidebar.dialogue.delete.cancel")}
          confirmLabel={t("sidebar.dialogue.delete.confirmCta")}
          tone="danger"
          busy={busy === deleting.sessionId}
          onCancel={() => setDeleting(null)}
          onConfirm={() => confirmDelete(deleting)}
        />
      )}
    </div>
  );
}

// The rename field takes the focus, its text selected, once the closing menu
// has handed the focus back (two frames), so that hand-back cannot blur and
// commit it.
function focusOnceSettled(input: HTMLInputElement | null): void {
  if (input === null || input.dataset.focusRequested === "true") return;
  input.dataset.focusRequested = "true";
  requestAnimationFrame(() =>
    requestAnimationFrame(() => {
      if (!input.isConnected) return;
      input.focus();
      input.select();
    }),
  );
}

// The right-click menu at the pointer: closed by a press outside it, Escape,
// any scroll and the window losing focus.
function SessionMenu({
  menu,
  busy,
  onClose,
  onRename,
  onDelete,
}: {
  menu: { x: number; y: number };
  busy: boolean;
  onClose(): void;
  onRename(): void;
  onDelete(): void;
}) {
  const { t } = useI18n();
  const anchor = useRef<HTMLSpanElement>(null);
  useEffect(() => {
    window.addEventListener("scroll", onClose, true);
    window.addEventListener("blur", onClose);
    return () => {
      window.removeEventListener("scroll", onClose, true);
      window.removeEventListener("blur", onClose);
    };
  }, [onClose]);
  return (
    <>
      <span ref={anchor} className="dialogue-menu-anchor" style={{ left: menu.x, top: menu.y }} aria-hidden />
      <Popover className="dialogue-popover" triggerRef={anchor} placement="bottom start" offset={0} isOpen onOpenChange={(open) => !open && onClose()}>
        <Menu
          className="dialogue-menu"
          aria-label={t("sidebar.dialogue.workspace.label")}
          autoFocus="first"
          disabledKeys={busy ? ["rename", "delete"] : []}
          onAction={(key) => {
            onClose();
            if (key === "rename") onRename();
            else onDelete();
          }}
        >
          <MenuItem id="rename" className="dialogue-menu__item" data-action="rename">
            {t("sidebar.dialogue.action.rename")}
          </MenuItem>
          <MenuItem id="delete" className="dialogue-menu__item dialogue-menu__item--danger" data-action="delete">
            {t("sidebar.dialogue.action.delete")}
          </MenuItem>
        </Menu>
      </Popover>
    </>
  );
}
