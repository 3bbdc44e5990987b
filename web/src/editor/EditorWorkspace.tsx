import { ChevronLeft, ChevronRight, X } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore, type PointerEvent as ReactPointerEvent } from "react";
import { useI18n } from "../i18n/I18nProvider";
import { AlertDialog } from "../shell/AlertDialog";
import { invoke } from "../ipc/invoke";
import { isInShell } from "../ipc/shell";
import { readStoredJson, STORAGE_KEYS, writeStored } from "../ipc/storage";
import { registerPendingWork } from "../shell/leaveGuard";
import type { ShellPanelProps } from "../shell/services";
import { errorText, isSavable, isSchema, saveRoute, type EditorDocument } from "./document";
import { defaultGateway, routeError } from "./gateway";
import "./editor.css";
import * as tabs from "./tabs";
import {
  claimRestore,
  fetchNote,
  finishRestore,
  followOutsideChanges,
  noteSaveEnded,
  noteSaveStarting,
  getDeletingNotes,
  getModel,
  loadTab,
  openNoteTab,
  refreshNoteFromDisk,
  restoreFinished,
  setModel,
  subscribe,
  subscribeDeletingNotes,
} from "./tabStore";
import { TextEditorScreen, type PersistReport } from "./TextEditorScreen";

interface NoteListItem {
  sourceId: string;
  filePath?: string;
}

async function listNotes(): Promise<NoteListItem[]> {
  const reply = await invoke<unknown>("list_notes", {});
  const items = Array.isArray(reply) ? reply : Array.isArray((reply as { notes?: unknown })?.notes) ? (reply as { notes: unknown[] }).notes : [];
  return items.filter((item): item is NoteListItem => typeof (item as NoteListItem)?.sourceId === "string");
}

// The key a tab instance has now: a tab keeps its instance when its first save
// or a deletion gives it another key.
function keyOfInstance(model: tabs.TabModel, id: number): string | undefined {
  return Object.keys(model.instances).find((key) => model.instances[key] === id);
}

export function EditorWorkspace({ shell, view }: ShellPanelProps) {
  const { t } = useI18n();
  const current = useSyncExternalStore(subscribe, getModel);
  const deletingNotes = useSyncExternalStore(subscribeDeletingNotes, getDeletingNotes);
  // The tab waiting in the close dialog, by instance: a save that lands while
  // the dialog is open re-keys the tab, and the dialog follows it.
  const [pendingClose, setPendingClose] = useState<number | null>(null);
  const [closeSaving, setCloseSaving] = useState(false);
  // The tab whose close is being decided, by instance: it saves nothing
  // meanwhile, so the question and its answer are about what the disk holds.
  const [closing, setClosing] = useState<number | null>(null);
  // A note the tab's own autosave created while its close was being decided:
  // "Discard" removes it again.
  const createdWhileClosing = useRef<string | null>(null);
  const gateway = useMemo(defaultGateway, []);
  // The shell's selected folder: where Mod-T and a last closed tab put a new note.
  const folderRef = useRef(view.navigation.selectedFolderPath);
  folderRef.current = view.navigation.selectedFolderPath;
  const { setupCompleted, dataDirectory } = view.preferences;
  const storageKey = tabs.tabsStorageKey(STORAGE_KEYS.editorDocumentTabs, dataDirectory);

  // The leave guard saves the shown document and counts the tabs still unsaved.
  const activeFlush = useRef<(() => Promise<void>) | null>(null);
  useEffect(
    () =>
      registerPendingWork({
        flush: () => activeFlush.current?.() ?? Promise.resolve(),
        unsavedCount: () => Object.values(getModel().states).filter((s) => s.saveStatus === "unsaved" && !tabs.isUntouchedNewTab(s)).length,
      }),
    [],
  );
  const registerFlush = useCallback((flush: (() => Promise<void>) | null) => {
    activeFlush.current = flush;
  }, []);
  const activeSettle = useRef<(() => Promise<void>) | null>(null);
  const registerSettle = useCallback((settle: (() => Promise<void>) | null) => {
    activeSettle.current = settle;
  }, []);

  // Notes changed by other programs reach their open tabs.
  useEffect(() => followOutsideChanges(), []);

  const commandFailed = useCallback(
    (message: string, error?: unknown) => {
      shell.onPushToast(t("toast.commandError.title"), error === undefined ? message : `${message} ${errorText(error)}`, "error");
    },
    [shell, t],
  );

  const activate = useCallback((key: string) => {
    setModel((m) => (m.order.includes(key) ? { ...m, active: key } : m));
  }, []);

  const openNote = useCallback(
    async (sourceId: string, newTab: boolean, failure?: () => void) => {
      try {
        await openNoteTab(sourceId, newTab);
      } catch (error) {
        if (failure !== undefined) failure();
        else commandFailed(t("screen.textEditor.feedback.loadError"), error);
      }
    },
    [commandFailed, t],
  );

  // Restore the tabs remembered for this data directory, once set-up is done.
  useEffect(() => {
    if (!setupCompleted || !claimRestore(storageKey)) return;
    const record = tabs.readStoredTabs(readStoredJson(storageKey));
    if (record === null || !isInShell() || record.tabs.length === 0) {
      finishRestore(storageKey);
      setModel((m) => ({ ...m }));
      return;
    }
    // The loads finish even when the screen goes away meanwhile: the tabs live in the store.
    void Promise.allSettled(record.tabs.map(loadTab)).then((results) => {
      const loaded = results.flatMap((result) => (result.status === "fulfilled" ? [result.value] : []));
      finishRestore(storageKey);
      setModel((m) => ({ ...tabs.restoredModel(m, loaded, record.activeSessionKey) }), "restore");
    });
  }, [setupCompleted, storageKey]);

  // Remember them after every change, once the restore is over.
  useEffect(() => {
    if (!setupCompleted || !restoreFinished(storageKey)) return;
    writeStored(storageKey, JSON.stringify(tabs.storedTabs(current)));
  }, [current, setupCompleted, storageKey]);

  const closeNow = useCallback((key: string) => {
    setModel((m) => tabs.closeTab(m, key, folderRef.current));
  }, []);

  // A tab is asked about only when the disk lacks what it holds: the shown
  // tab's running save is waited for first (and no other starts).
  const requestClose = useCallback(
    async (key: string) => {
      const model = getModel();
      const state = model.states[key];
      const instance = model.instances[key];
      if (state === undefined) return;
      if (instance === undefined) {
        closeNow(key);
        return;
      }
      setClosing(instance);
      if (key === model.active) await activeSettle.current?.();
      const nowKey = keyOfInstance(getModel(), instance);
      const now = nowKey === undefined ? undefined : getModel().states[nowKey];
      if (nowKey === undefined || now === undefined) {
        setClosing(null);
        return;
      }
      const question = tabs.closeQuestion(state, now);
      if (question.ask) {
        createdWhileClosing.current = question.createdMeanwhile;
        setPendingClose(instance);
      } else {
        setClosing(null);
        closeNow(nowKey);
      }
    },
    [closeNow],
  );

  const cancelClose = useCallback(() => {
    setPendingClose(null);
    setClosing(null);
  }, []);

  // "Discard": the disk keeps what it held before the question.
  const discardClose = useCallback(
    async (key: string) => {
      const created = createdWhileClosing.current;
      createdWhileClosing.current = null;
      setPendingClose(null);
      setClosing(null);
      closeNow(key);
      if (created === null) return;
      try {
        await invoke("delete_note", { request: { sourceId: created } });
      } catch (error) {
        commandFailed(t("screen.textEditor.feedback.discardFailed"), error);
      }
      shell.onRefreshNotesSidebar();
    },
    [closeNow, commandFailed, shell, t],
  );

  // Before a save of a note: what the file holds now. Another program's edit
  // or removal stops the save and the tab says so.
  const checkDisk = useCallback(async (draft: EditorDocument) => {
    if (!isInShell() || draft.sourceId === undefined) return true;
    noteSaveEnded(draft.sourceId);
    const note = await refreshNoteFromDisk(draft.sourceId);
    const state = getModel().states[tabs.noteKey(draft.sourceId)];
    const go = note !== null && state !== undefined && state.outside === undefined && state.detached !== true;
    if (go) noteSaveStarting(draft.sourceId, draft.text);
    return go;
  }, []);

  const createNote = useCallback(() => setModel((m) => tabs.createNoteTab(m, folderRef.current, "Normal")), []);

  const saveAndClose = useCallback(async () => {
    if (pendingClose === null) return;
    setCloseSaving(true);
    try {
      // A save the shown editor has running (or due) goes first, so the closing
      // save writes to the note it made rather than making a second one.
      if (keyOfInstance(getModel(), pendingClose) === getModel().active) await activeFlush.current?.();
      const key = keyOfInstance(getModel(), pendingClose);
      const state = key === undefined ? undefined : getModel().states[key];
      if (key === undefined || state === undefined) {
        setPendingClose(null);
        return;
      }
      const draft = state.draft;
      if (!isSchema(draft) && draft.sourceType !== "ImportedFile" && draft.sourceType !== "WebSnapshot" && !isSavable(draft)) {
        throw t("screen.textEditor.validation.emptyBody");
      }
      if ((draft.sourceType === "ImportedFile" || draft.sourceType === "WebSnapshot") && draft.sourceId === undefined) {
        throw t("screen.textEditor.error.invalidRequest");
      }
      if (!isInShell()) throw isSchema(draft) ? t("screen.textEditor.error.unsupportedWorkspaceSchema") : t("screen.textEditor.error.save");
      const route = saveRoute(draft, "explicit");
      await invoke(route.command, route.args);
      setPendingClose(null);
      setClosing(null);
      closeNow(key);
      if (!isSchema(draft)) shell.onRefreshNotesSidebar();
      shell.onGitSyncAfterSave();
    } catch (error) {
      commandFailed(t("screen.textEditor.error.save"), routeError(error));
    } finally {
      setCloseSaving(false);
    }
  }, [closeNow, commandFailed, pendingClose, shell, t]);

  // Keyboard: tab switching, closing and a new note.
  useEffect(() => {
    const mac = /Mac/i.test(navigator.platform);
    const onKey = (event: KeyboardEvent) => {
      if (!setupCompleted || event.defaultPrevented) return;
      const mod = mac ? event.metaKey : event.ctrlKey;
      const m = getModel();
      const handled = () => {
        event.preventDefault();
        event.stopPropagation();
      };
      if (!mac && event.ctrlKey && event.key === "Tab") {
        handled();
        activate(tabs.adjacentKey(m, event.shiftKey ? -1 : 1));
        return;
      }
      if (!mod || event.altKey) return;
      if (event.shiftKey && (event.code === "BracketRight" || event.key === "}" || event.key === "]")) {
        handled();
        activate(tabs.adjacentKey(m, 1));
      } else if (event.shiftKey && (event.code === "BracketLeft" || event.key === "{" || event.key === "[")) {
        handled();
        activate(tabs.adjacentKey(m, -1));
      } else if (!event.shiftKey && /^Digit[1-9]$/.test(event.code)) {
        const key = tabs.keyByIndex(m, Number(event.code.slice(5)));
        handled();
        if (key !== undefined) activate(key);
      } else if (!event.shiftKey && event.key.toLowerCase() === "w") {
        handled();
        void requestClose(m.active);
      } else if (!event.shiftKey && event.key.toLowerCase() === "t") {
        handled();
        createNote();
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [activate, createNote, requestClose, setupCompleted]);

  const activeKey = current.active;
  const activeState = current.states[activeKey];
  const instance = current.instances[activeKey] ?? 0;
  const keyRef = useRef(activeKey);
  keyRef.current = activeKey;
  // Reports are bound to the tab instance that makes them, whatever its key is by then.

  const onDraftChange = useCallback(
    (draft: EditorDocument) => {
      const key = keyOfInstance(getModel(), instance);
      if (key !== undefined) setModel((m) => tabs.applyDraftChange(m, key, draft));
    },
    [instance],
  );

  const persist = useCallback(
    async (report: PersistReport) => {
      const key = keyOfInstance(getModel(), instance);
      if (key === undefined) return;
      const now = new Date().toISOString();
      if (isSchema(report.draft)) {
        setModel((m) => tabs.applySchemaPersist(m, key, report.draft, now));
        shell.onGitSyncAfterSave();
        return;
      }
      let summary: tabs.NoteSummary | null = null;
      if (isInShell()) {
        try {
          summary = await fetchNote(report.sourceId);
        } catch {
          summary = null;
        }
      }
      const readBack = summary;
      // Without a read-back, what the shell knew of this note stands in.
      const known =
        view.savedNote !== null && (view.savedNote.sourceId === report.previousSourceId || view.savedNote.sourceId === report.sourceId) ? view.savedNote : null;
      if (summary === null && known !== null) {
        summary = { sourceId: report.sourceId, filePath: known.filePath, sourceType: known.sourceType, title: known.title };
      }
      setModel((m) => tabs.applyNotePersist(m, key, report.draft, summary, now));
      shell.onEditorNoteSaved(tabs.savedNoteOf({ ...report.draft, sourceId: report.sourceId }, readBack, known, now), report.previousSourceId === undefined);
      shell.onGitSyncAfterSave();
    },
    [instance, shell, view.savedNote],
  );

  // The saved text counts as this program's own until the tab holds it as saved.
  const onPersist = useCallback(
    async (report: PersistReport) => {
      try {
        await persist(report);
      } finally {
        noteSaveEnded(report.sourceId);
      }
    },
    [persist],
  );

  const onListCandidates = useCallback(async (prefix: string) => {
    if (!isInShell()) return [];
    const notes = await listNotes();
    return tabs.internalLinkCandidates(
      prefix,
      notes.flatMap((n) => (n.filePath !== undefined ? [n.filePath] : [])),
    );
  }, []);

  const onOpenLink = useCallback(
    async (target: string) => {
      if (target.trim() === "") return;
      const notFound = () => shell.onPushToast(t("screen.textEditor.internalLink.openFailedTitle"), t("screen.textEditor.internalLink.notFound"), "error");
      if (!isInShell()) return notFound();
      let notes: NoteListItem[];
      try {
        notes = await listNotes();
      } catch (error) {
        commandFailed(t("screen.textEditor.feedback.loadError"), error);
        return;
      }
      const found = tabs.resolveInternalLink(target, notes);
      if (found === undefined) notFound();
      else void openNote(found.sourceId, false);
    },
    [commandFailed, openNote, shell, t],
  );

  // The footer shows the screen's count and status and whether Recall runs.
  const footerStatus = useRef<{ characterCount: number; saveStatus: "saving" | "saved" | "unsaved" } | null>(null);
  const recalling = useRef(false);
  const reportFooter = useCallback(() => {
    const status = footerStatus.current;
    shell.onEditorReport(
      status === null ? { characterCount: null, saveStatus: null, recalling: recalling.current } : { ...status, recalling: recalling.current },
    );
  }, [shell]);
  const onFooter = useCallback(
    (status: { characterCount: number; saveStatus: "saving" | "saved" | "unsaved" } | null) => {
      footerStatus.current = status;
      reportFooter();
    },
    [reportFooter],
  );
  const onRecallRunning = useCallback(
    (running: boolean) => {
      recalling.current = running;
      reportFooter();
    },
    [reportFooter],
  );
  const onOpenConcept = useCallback((conceptId: string) => shell.onOpenScreen({ screenId: "wikiPage", tabId: "wiki", conceptId }), [shell]);

  const onResolveOutside = useCallback(
    (keep: "mine" | "file") => {
      const key = keyOfInstance(getModel(), instance);
      if (key !== undefined) setModel((m) => tabs.resolveOutsideVersion(m, key, keep));
    },
    [instance],
  );

  const seed = activeState ?? null;
  const pendingKey = pendingClose === null ? undefined : keyOfInstance(current, pendingClose);
  const pendingState = pendingKey === undefined ? undefined : current.states[pendingKey];

  return (
    <div className="editor-workspace">
      <TabStrip
        model={current}
        onSelect={activate}
        onClose={(key) => void requestClose(key)}
        onMove={(dragged, target, side) => setModel((m) => tabs.moveTab(m, dragged, target, side))}
      />
      {activeState !== undefined && (
        <TextEditorScreen
          key={instance}
          sessionSeed={seed}
          gateway={gateway}
          onDraftChange={onDraftChange}
          onPersist={onPersist}
          onRequestConceptExtraction={({ sourceId, trigger }) => shell.onRequestConceptExtraction(sourceId, trigger)}
          onFooterStatusChange={onFooter}
          onPushToast={shell.onPushToast}
          onListInternalLinkCandidates={onListCandidates}
          onOpenInternalLink={(target) => void onOpenLink(target)}
          onRegisterFlush={registerFlush}
          onRegisterSettle={registerSettle}
          holdSaves={
            closing === instance || pendingClose === instance || (activeState.draft.sourceId !== undefined && deletingNotes.has(activeState.draft.sourceId))
          }
          checkDisk={checkDisk}
          onResolveOutside={onResolveOutside}
          onRecallRunningChange={onRecallRunning}
          onOpenConcept={onOpenConcept}
        />
      )}
      {pendingState !== undefined && pendingKey !== undefined && (
        <AlertDialog
          name="close-dirty"
          title={t("screen.textEditor.tabs.closeDirty.title")}
          message={t("screen.textEditor.tabs.closeDirty.message", { title: tabs.tabLabel(pendingState) })}
          cancelLabel={t("screen.textEditor.tabs.closeDirty.cancel")}
          secondaryLabel={t("screen.textEditor.tabs.closeDirty.discard")}
          onSecondary={() => void discardClose(pendingKey)}
          confirmLabel={t(closeSaving ? "screen.textEditor.tabs.closeDirty.saving" : "screen.textEditor.tabs.closeDirty.save")}
          busy={closeSaving}
          onConfirm={() => void saveAndClose()}
          onCancel={() => {
            if (!closeSaving) cancelClose();
          }}
        />
      )}
    </div>
  );
}

function TabStrip({
  model: m,
  onSelect,
  onClose,
  onMove,
}: {
  model: tabs.TabModel;
  onSelect: (key: string) => void;
  onClose: (key: string) => void;
  onMove: (dragged: string, target: string, side: "before" | "after") => void;
}) {
  const { t } = useI18n();
  const drag = useRef<{ key: string; x: number; y: number; moved: boolean } | null>(null);
  const [target, setTarget] = useState<{ key: string; side: "before" | "after" } | null>(null);
  const swallowClick = useRef(false);

  const onPointerDown = (event: ReactPointerEvent<HTMLDivElement>, key: string) => {
    if ((event.target as HTMLElement).closest(".editor-tab__close") !== null || event.button !== 0) return;
    drag.current = { key, x: event.clientX, y: event.clientY, moved: false };
  };
  const onPointerMove = (event: ReactPointerEvent<HTMLDivElement>) => {
    const d = drag.current;
    if (d === null) return;
    if (!d.moved && Math.hypot(event.clientX - d.x, event.clientY - d.y) < 6) return;
    d.moved = true;
    const under = (document.elementFromPoint(event.clientX, event.clientY) as HTMLElement | null)?.closest<HTMLElement>("[data-tab-key]");
    const key = under?.dataset.tabKey;
    if (under == null || key === undefined || key === d.key) {
      setTarget(null);
      return;
    }
    const box = under.getBoundingClientRect();
    setTarget({ key, side: event.clientX < box.left + box.width / 2 ? "before" : "after" });
  };
  const onPointerUp = () => {
    const d = drag.current;
    drag.current = null;
    if (d?.moved === true) {
      swallowClick.current = true;
      if (target !== null) onMove(d.key, target.key, target.side);
    }
    setTarget(null);
  };

  // A scroll button shows at each end where tabs lie hidden (more than a
  // pixel), looked at again on every scroll, resize and change of the tabs.
  const strip = useRef<HTMLDivElement>(null);
  const [hidden, setHidden] = useState({ before: false, after: false });
  const check = useCallback(() => {
    const element = strip.current;
    if (element === null) return;
    const next = tabs.hiddenEnds(element.scrollLeft, element.scrollWidth, element.clientWidth);
    setHidden((shown) => (shown.before === next.before && shown.after === next.after ? shown : next));
  }, []);
  useEffect(() => {
    const element = strip.current;
    if (element === null) return;
    check();
    const observer = new ResizeObserver(check);
    observer.observe(element);
    window.addEventListener("resize", check);
    return () => {
      observer.disconnect();
      window.removeEventListener("resize", check);
    };
  }, [check, m.order.length]);
  // The active tab is brought into view whenever it or the list changes.
  useEffect(() => {
    const element = strip.current?.querySelector<HTMLElement>('[data-active="true"]');
    element?.scrollIntoView({ block: "nearest", inline: "nearest" });
    check();
  }, [check, m.active, m.order]);
  const scrollBy = (direction: 1 | -1) => {
    const element = strip.current;
    if (element === null) return;
    element.scrollBy({ left: direction * tabs.scrollStep(element.clientWidth), behavior: "smooth" });
    setTimeout(check, 180);
  };

  return (
    <div className="editor-tabs-bar">
      {hidden.before && (
        <button
          type="button"
          className="icon-button editor-tabs__scroll"
          aria-label={t("screen.textEditor.tabs.scrollLeft")}
          title={t("screen.textEditor.tabs.scrollLeft")}
          onClick={() => scrollBy(-1)}
        >
          <ChevronLeft aria-hidden size={14} />
        </button>
      )}
      <div
        ref={strip}
        className="editor-tabs"
        role="tablist"
        aria-label={t("screen.textEditor.tabs.label")}
        onScroll={check}
        onPointerMove={onPointerMove}
        onPointerUp={onPointerUp}
        onPointerLeave={onPointerUp}
      >
        {m.order.map((key) => {
          const state = m.states[key];
          if (state === undefined) return null;
          const label = tabs.tabLabel(state);
          // An untouched new note has nothing to lose, so it carries no mark.
          const dirty = state.saveStatus === "unsaved" && !tabs.isUntouchedNewTab(state);
          const active = key === m.active;
          return (
            <div
              key={m.instances[key] ?? key}
              role="tab"
              tabIndex={active ? 0 : -1}
              aria-selected={active}
              className="editor-tab"
              data-tab-key={key}
              data-active={active ? "true" : "false"}
              data-dirty={dirty ? "true" : "false"}
              data-drop={target?.key === key ? target.side : undefined}
              title={label}
              onPointerDown={(event) => onPointerDown(event, key)}
              onClick={() => {
                if (swallowClick.current) {
                  swallowClick.current = false;
                  return;
                }
                onSelect(key);
              }}
              onKeyDown={(event) => {
                if (event.key === "Enter" || event.key === " ") {
                  event.preventDefault();
                  onSelect(key);
                }
              }}
            >
              <span className="editor-tab__label">{label}</span>
              {dirty && <span className="editor-tab__dirty" role="img" aria-label={t("screen.textEditor.tabs.unsaved")} />}
              <button
                type="button"
                className="icon-button editor-tab__close"
                aria-label={`${t("screen.textEditor.tabs.close")} ${label}`}
                title={`${t("screen.textEditor.tabs.close")} ${label}`}
                tabIndex={-1}
                onClick={(event) => {
                  event.stopPropagation();
                  onClose(key);
                }}
              >
                <X aria-hidden size={12} />
              </button>
            </div>
          );
        })}
      </div>
      {hidden.after && (
        <button
          type="button"
          className="icon-button editor-tabs__scroll"
          aria-label={t("screen.textEditor.tabs.scrollRight")}
          title={t("screen.textEditor.tabs.scrollRight")}
          onClick={() => scrollBy(1)}
        >
          <ChevronRight aria-hidden size={14} />
        </button>
      )}
    </div>
  );
}

export default EditorWorkspace;
