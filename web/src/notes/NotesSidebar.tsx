import { useVirtualizer } from "@tanstack/react-virtual";
import { ChevronDown, ChevronRight, FileAudio, FileText, FileUp, Folder, FolderOpen, FolderPlus, Link, Eye, Plus } from "lucide-react";
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { Button, Dialog, Menu, MenuItem, MenuTrigger, Modal, ModalOverlay, Popover } from "react-aria-components";
import {
  getModel,
  noteDeletionEnded,
  noteDeletionStarting,
  noteMutated as tabNoteMutated,
  notesDeleted,
  openNoteTab,
  setModel,
  subscribe,
} from "../editor/tabStore";
import { createNoteTab, isUntouchedNewTab } from "../editor/tabs";
import type { MessageKey } from "../i18n/catalog";
import { useI18n } from "../i18n/I18nProvider";
import { errorText } from "../ipc/errors";
import { CAPTURE_ACTIONS, type ScreenId } from "../shell/screens";
import type { SidebarPanelProps } from "../shell/services";
import { defaultNotesGateway, type NotesGateway } from "./gateway";
import {
  allFolderPaths,
  effectivePolicy,
  fileName,
  filterNotes,
  folderIndex,
  type FolderNode,
  type FolderPolicy,
  folderRowId,
  isWithin,
  itemOf,
  menuPosition,
  noteFileName,
  noteRowId,
  type NotesTree,
  type NoteSummary,
  parentOf,
  planDrop,
  rangeSelection,
  readNotes,
  relocated,
  ROOT,
  ROOT_ROW,
  type Row,
  type SelectionItem,
  topLevelItems,
  visibleRows,
  withoutMd,
} from "./model";
import "./notes.css";

type Status = "idle" | "loading" | "ready" | "error";
type MenuState = { x: number; y: number; items: SelectionItem[] } | null;
type NameDialog = { kind: "renameFolder" | "renameNote" | "moveNote" | "moveSelection" | "duplicateNote"; items: SelectionItem[]; text: string } | null;
type Confirm = { kind: "deleteFolder" | "deleteNote" | "deleteSelection"; items: SelectionItem[] } | null;
interface Press {
  rowId: string;
  x: number;
  y: number;
}
interface Drag {
  items: SelectionItem[];
  x: number;
  y: number;
  target: string | null;
}

const DRAG_DISTANCE = 5;
const CAPTURE_ICONS: Record<string, ReactNode> = {
  "capture.action.note": <FileText aria-hidden size={14} />,
  "capture.action.fileImport": <FileUp aria-hidden size={14} />,
  "capture.action.audioRecording": <FileAudio aria-hidden size={14} />,
  "capture.action.urlCapture": <Link aria-hidden size={14} />,
  "capture.action.watchedFiles": <Eye aria-hidden size={14} />,
};

// The panel of the notes tab: the folder tree with its notes, the filter, the
// capture menu and every operation on notes and folders.
export function NotesSidebar({ shell, view }: SidebarPanelProps) {
  const { t } = useI18n();
  const gateway = useMemo<NotesGateway>(defaultNotesGateway, []);
  const tabModel = useSyncExternalStore(subscribe, getModel);
  const active = useMemo(
    () => ({
      sourceId: tabModel.active.startsWith("note:") ? tabModel.active.slice(5) : null,
      folderPath: tabModel.states[tabModel.active]?.draft.folderPath ?? ROOT,
    }),
    [tabModel],
  );
  // Choosing a folder lets go of the active note for the sidebar, though its
  // tab stays open; the next note the editor shows counts again.
  const [releasedNote, setReleasedNote] = useState<string | null>(null);
  const activeSourceId = active.sourceId !== null && active.sourceId === releasedNote ? null : active.sourceId;
  useEffect(() => setReleasedNote(null), [active.sourceId]);

  const [tree, setTree] = useState<NotesTree>({ rootPath: ROOT, folders: [] });
  const [notes, setNotes] = useState<NoteSummary[]>([]);
  const [status, setStatus] = useState<Status>("idle");
  const [loadError, setLoadError] = useState("");
  const [filter, setFilter] = useState("");
  const [collapsed, setCollapsed] = useState<ReadonlySet<string>>(() => new Set());
  const [selected, setSelected] = useState<readonly string[]>([]);
  const [anchor, setAnchor] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [menu, setMenu] = useState<MenuState>(null);
  const [nameDialog, setNameDialog] = useState<NameDialog>(null);
  const [confirm, setConfirm] = useState<Confirm>(null);
  const [folderForm, setFolderForm] = useState(false);
  const [folderName, setFolderName] = useState("");
  const [selectedFolder, setSelectedFolder] = useState(() => view.navigation.selectedFolderPath || active.folderPath || ROOT);
  const [drag, setDrag] = useState<Drag | null>(null);

  const folders = useMemo(() => folderIndex(tree), [tree]);
  const rows = useMemo(() => visibleRows(tree, notes, filter, collapsed), [tree, notes, filter, collapsed]);
  const rowById = useMemo(() => new Map(rows.map((row) => [row.id, row])), [rows]);
  const selectedSet = useMemo(() => new Set(selected), [selected]);
  const stateRef = useRef({ notes, activeSourceId, selectedFolder, folders });
  stateRef.current = { notes, activeSourceId, selectedFolder, folders };

  // --- Loading ---------------------------------------------------------------
  const latestLoad = useRef(0);
  const load = useCallback(async (): Promise<NoteSummary[] | null> => {
    const request = ++latestLoad.current;
    setStatus("loading");
    setLoadError("");
    try {
      const [nextTree, nextNotes] = await Promise.all([gateway.listTree(), gateway.listNotes()]);
      if (request !== latestLoad.current) return nextNotes;
      setTree(nextTree);
      setNotes(nextNotes);
      setStatus("ready");
      const known = folderIndex(nextTree);
      setCollapsed((set) => new Set([...set].filter((path) => path === ROOT || known.has(path))));
      return nextNotes;
    } catch (error) {
      if (request !== latestLoad.current) return null;
      setStatus("error");
      setLoadError(errorText(error, t("sidebar.notes.loadError.title")));
      return null;
    }
  }, [gateway, t]);

  const refreshKey = view.refreshKeys.notes;
  useEffect(() => {
    void load();
  }, [load, refreshKey]);

  // A note the shell just saved replaces its entry, or joins the list.
  const savedNote = view.savedNote;
  useEffect(() => {
    if (savedNote === null || savedNote.sourceId === null) return;
    const summary = readNotes([{ ...savedNote, pipelinePolicyState: savedNote.pipelinePolicy, pipelinePolicy: savedNote.effectivePipelinePolicy }])[0];
    if (summary === undefined) return;
    setNotes((list) =>
      list.some((n) => n.sourceId === summary.sourceId) ? list.map((n) => (n.sourceId === summary.sourceId ? summary : n)) : [...list, summary],
    );
  }, [savedNote]);

  // --- Selection follows the folder and the active note --------------------------
  // The shell holds the selected folder: it moves with the editor tab shown and
  // with back and forward, and learns every folder chosen here.
  const shellFolder = view.navigation.selectedFolderPath;
  useEffect(() => setSelectedFolder(shellFolder), [shellFolder]);
  useEffect(() => shell.onFolderPathChange(selectedFolder), [shell, selectedFolder]);

  useEffect(() => {
    setCollapsed((set) => {
      const next = new Set(set);
      let changed = false;
      for (let at = selectedFolder; ; at = parentOf(at)) {
        if (next.delete(at)) changed = true;
        if (at === ROOT || !at.includes("/")) break;
      }
      return changed ? next : set;
    });
  }, [selectedFolder]);

  useEffect(() => {
    if (activeSourceId === null) return;
    const note = notes.find((n) => n.sourceId === activeSourceId);
    if (note === undefined) return;
    setSelected([noteRowId(activeSourceId)]);
    setAnchor(noteRowId(activeSourceId));
    setSelectedFolder(note.folderPath);
  }, [activeSourceId, notes]);

  // Rows that are no longer visible leave the selection.
  useEffect(() => {
    setSelected((list) => {
      const kept = list.filter((id) => rowById.has(id));
      return kept.length === list.length ? list : kept;
    });
    setAnchor((id) => (id !== null && !rowById.has(id) ? null : id));
  }, [rowById]);

  // --- Shell operations ----------------------------------------------------------
  const showEditor = useCallback(() => {
    if (view.navigation.activeScreen !== "textEditor") shell.onOpenScreen({ screenId: "textEditor" });
  }, [shell, view.navigation.activeScreen]);
  const createNote = useCallback(
    (folder: string, policy: FolderPolicy) => {
      setReleasedNote(null);
      setSelectedFolder(folder);
      setModel((model) => createNoteTab(model, folder, policy));
      showEditor();
    },
    [showEditor],
  );
  const openNote = useCallback(
    (note: NoteSummary, newTab: boolean) => {
      setReleasedNote(null);
      setSelectedFolder(note.folderPath);
      showEditor();
      openNoteTab(note.sourceId, newTab).catch((error: unknown) =>
        shell.onPushToast(t("toast.commandError.title"), `${t("screen.textEditor.feedback.loadError")} ${errorText(error, "")}`.trim(), "error"),
      );
    },
    [shell, showEditor, t],
  );
  const noteMutated = useCallback((summary: NoteSummary) => tabNoteMutated(summary), []);
  // The editor lets go of the tabs of deleted notes; when the note it showed
  // went, a fresh note for `freshFolder` is shown in its place.
  const sourcesDeleted = useCallback((sourceIds: string[], freshFolder: string) => {
    if (sourceIds.length === 0) return;
    const before = getModel().active;
    notesDeleted(sourceIds);
    const after = getModel();
    const shown = after.states[after.active];
    if (!sourceIds.some((id) => before === `note:${id}`) || shown?.detached === true) return;
    if (shown !== undefined && isUntouchedNewTab(shown) && (shown.draft.folderPath ?? ROOT) === freshFolder) return;
    setModel((model) => createNoteTab(model, freshFolder, effectivePolicy(stateRef.current.folders, freshFolder)));
  }, []);
  const failToast = useCallback((message: string) => shell.onPushToast(t("sidebar.notes.error.title"), message, "error"), [shell, t]);

  // Runs one operation with its busy key; a failure shows its toast and leaves
  // the tree alone, a success reloads it.
  const run = useCallback(
    async (key: string, work: () => Promise<void>, invalid: MessageKey = "sidebar.notes.error.invalidRequest"): Promise<boolean> => {
      setBusy(key);
      setMenu(null);
      try {
        await work();
      } catch (error) {
        const text = errorText(error, t("sidebar.notes.error.invalidRequest"));
        failToast(text === "validation.request.invalid" ? t(invalid) : text);
        setBusy(null);
        return false;
      }
      // The open note's tab follows what the operation did to it.
      const fresh = await load();
      const activeId = stateRef.current.activeSourceId;
      const shown = fresh?.find((note) => note.sourceId === activeId);
      if (shown !== undefined) noteMutated(shown);
      setBusy(null);
      // Every operation here changed the workspace: it goes to git like a save.
      shell.onGitSyncAfterSave();
      return true;
    },
    [failToast, load, noteMutated, shell, t],
  );

  // Moves notes one after the other; when one fails after others moved, the
  // list is reloaded before the failure shows.
  const moveNotes = useCallback(
    async (key: string, list: NoteSummary[], target: string) => {
      let moved = 0;
      await run(
        key,
        async () => {
          try {
            for (const note of list) {
              const { newPath } = await gateway.moveNote(note.sourceId, target);
              moved += 1;
              noteMutated({ ...note, filePath: newPath || `${target}/${fileName(note.filePath)}`, folderPath: target });
            }
          } catch (error) {
            if (moved > 0) await load();
            throw error;
          }
        },
        "sidebar.notes.error.invalidMoveTarget",
      );
    },
    [gateway, load, noteMutated, run],
  );

  const deleteSelection = useCallback(
    async (items: SelectionItem[]) => {
      const top = topLevelItems(items);
      const deletedIds: string[] = [];
      const goneFolders: string[] = [];
      let done = 0;
      const after = () => {
        const { activeSourceId: activeId, notes: list, selectedFolder: folder } = stateRef.current;
        const activeGone =
          activeId !== null &&
          (deletedIds.includes(activeId) || list.some((n) => n.sourceId === activeId && goneFolders.some((g) => isWithin(n.folderPath, g))));
        const ids = [...deletedIds, ...list.filter((n) => goneFolders.some((g) => isWithin(n.folderPath, g))).map((n) => n.sourceId)];
        if (goneFolders.some((g) => isWithin(folder, g))) setSelectedFolder(ROOT);
        sourcesDeleted(ids, activeGone ? ROOT : folder);
        if (activeGone) showEditor();
      };
      const ok = await run("delete-selection", async () => {
        try {
          for (const item of top.filter((i) => i.kind === "note")) {
            await gateway.deleteNote(item.sourceId!);
            deletedIds.push(item.sourceId!);
            done += 1;
          }
          for (const item of top.filter((i) => i.kind === "folder")) {
            await gateway.deleteFolder(item.path);
            goneFolders.push(item.path);
            done += 1;
          }
        } catch (error) {
          if (done > 0) {
            after();
            await load();
          }
          throw error;
        }
        after();
      });
      if (ok) setSelected([]);
    },
    [gateway, load, run, showEditor, sourcesDeleted],
  );

  // --- Row interaction -------------------------------------------------------------
  const swallowClick = useRef(false);
  const clickRow = useCallback(
    (row: Row, event: { shiftKey: boolean; ctrlKey: boolean; metaKey: boolean }, onChevron: boolean) => {
      if (swallowClick.current) {
        swallowClick.current = false;
        return;
      }
      if (onChevron && row.kind === "folder") {
        setCollapsed((set) => {
          const next = new Set(set);
          if (!next.delete(row.path)) next.add(row.path);
          return next;
        });
        return;
      }
      if (event.shiftKey && anchor !== null) {
        setSelected(rangeSelection(rows, anchor, row.id));
        return;
      }
      setSelected([row.id]);
      setAnchor(row.id);
      if (row.kind === "note") {
        openNote(row.note, event.ctrlKey || event.metaKey);
        return;
      }
      const wasSelected = selectedFolder === row.path;
      setReleasedNote(active.sourceId);
      setSelectedFolder(row.path);
      setCollapsed((set) => {
        const next = new Set(set);
        if (wasSelected && !set.has(row.path)) next.add(row.path);
        else next.delete(row.path);
        return next;
      });
    },
    [active.sourceId, anchor, openNote, rows, selectedFolder],
  );

  const openContextMenu = useCallback(
    (row: Row, x: number, y: number) => {
      if (row.id === ROOT_ROW) return;
      let ids = selected;
      if (!selectedSet.has(row.id)) {
        ids = [row.id];
        setSelected(ids);
        setAnchor(row.id);
      }
      const items = ids.flatMap((id) => {
        const r = rowById.get(id);
        return r === undefined ? [] : [itemOf(r)];
      });
      setFolderForm(false);
      setMenu({ x, y, items });
    },
    [rowById, selected, selectedSet],
  );

  // --- Drag and drop ---------------------------------------------------------------
  const press = useRef<Press | null>(null);
  const dragRef = useRef<Drag | null>(null);
  dragRef.current = drag;
  const dropTargetAt = (x: number, y: number): string | null => {
    const element = (document.elementFromPoint(x, y) as HTMLElement | null)?.closest<HTMLElement>("[data-row-id]");
    const row = element?.dataset.rowId === undefined ? undefined : rowById.get(element.dataset.rowId);
    if (row === undefined) return null;
    return row.kind === "folder" ? row.path : row.note.folderPath;
  };
  const rowsRef = useRef({ rowById, selectedSet, selected });
  rowsRef.current = { rowById, selectedSet, selected };
  const dropTargetRef = useRef(dropTargetAt);
  dropTargetRef.current = dropTargetAt;

  const drop = useCallback(
    async (items: SelectionItem[], target: string) => {
      const plan = planDrop(items, target);
      if (plan.kind === "nothing") return;
      if (plan.kind === "refuse") {
        failToast(t(`sidebar.notes.selection.drag.${plan.reason}` as MessageKey));
        return;
      }
      if (plan.kind === "moveNotes") {
        await moveNotes("move-selection", plan.notes, target);
        return;
      }
      await run(
        `move-folder-${plan.path}`,
        async () => {
          const result = await gateway.moveFolder(plan.path, target).catch((error: unknown) => {
            throw /not available/i.test(errorText(error, "")) ? t("sidebar.notes.selection.drag.folderUnsupported") : error;
          });
          const newPath = result.newPath || `${target}/${fileName(plan.path)}`;
          setSelectedFolder((folder) => relocated(folder, plan.path, newPath));
          const list = stateRef.current.notes;
          for (const change of result.changedNotes) {
            const note = list.find((n) => n.filePath === change.oldPath);
            if (note !== undefined) noteMutated({ ...note, filePath: change.newPath, folderPath: parentOf(change.newPath) });
          }
        },
        "sidebar.notes.error.invalidFolderMoveTarget",
      );
    },
    [failToast, gateway, moveNotes, noteMutated, run, t],
  );

  useEffect(() => {
    const onMove = (event: PointerEvent | MouseEvent) => {
      const p = press.current;
      if (p === null) return;
      const current = dragRef.current;
      if (current === null) {
        if (Math.hypot(event.clientX - p.x, event.clientY - p.y) < DRAG_DISTANCE) return;
        const { rowById: byId, selectedSet: chosen, selected: list } = rowsRef.current;
        let ids = list;
        if (!chosen.has(p.rowId)) {
          ids = [p.rowId];
          setSelected(ids);
          setAnchor(p.rowId);
        }
        const items = ids.flatMap((id) => (byId.get(id) === undefined ? [] : [itemOf(byId.get(id)!)]));
        setMenu(null);
        setDrag({ items, x: event.clientX, y: event.clientY, target: dropTargetRef.current(event.clientX, event.clientY) });
        return;
      }
      setDrag({ ...current, x: event.clientX, y: event.clientY, target: dropTargetRef.current(event.clientX, event.clientY) });
    };
    const onUp = (event: PointerEvent | MouseEvent) => {
      if (press.current === null) return;
      press.current = null;
      const current = dragRef.current;
      if (current === null) return;
      swallowClick.current = true;
      setTimeout(() => {
        swallowClick.current = false;
      }, 0);
      setDrag(null);
      const target = dropTargetRef.current(event.clientX, event.clientY);
      if (target !== null) void drop(current.items, target);
    };
    const onCancel = () => {
      press.current = null;
      setDrag(null);
    };
    window.addEventListener("pointermove", onMove);
    window.addEventListener("mousemove", onMove);
    window.addEventListener("pointerup", onUp);
    window.addEventListener("mouseup", onUp);
    window.addEventListener("pointercancel", onCancel);
    return () => {
      window.removeEventListener("pointermove", onMove);
      window.removeEventListener("mousemove", onMove);
      window.removeEventListener("pointerup", onUp);
      window.removeEventListener("mouseup", onUp);
      window.removeEventListener("pointercancel", onCancel);
    };
  }, [drop]);

  // The button of the last press on a row: some drivers follow a secondary
  // press with a click, which must not choose the row.
  const lastButton = useRef(0);
  const onRowPress = (row: Row, event: { button: number; clientX: number; clientY: number; target: EventTarget }) => {
    lastButton.current = event.button;
    if (event.button !== 0 || press.current !== null) return;
    if ((event.target as HTMLElement).closest(".notes-row__chevron") !== null) return;
    press.current = { rowId: row.id, x: event.clientX, y: event.clientY };
  };

  // --- Operations behind menus and dialogs ---------------------------------------
  const submitName = async () => {
    const dialog = nameDialog;
    if (dialog === null) return;
    const item = dialog.items[0];
    if (dialog.kind === "renameFolder") {
      const name = dialog.text.trim();
      if (name === "") return;
      const ok = await run(`rename-folder-${item.path}`, async () => {
        const { newPath } = await gateway.renameFolder(item.path, name);
        const target = newPath || `${parentOf(item.path)}/${name}`;
        setSelectedFolder((folder) => relocated(folder, item.path, target));
      });
      if (ok) setNameDialog(null);
    } else if (dialog.kind === "renameNote" || dialog.kind === "duplicateNote") {
      const name = noteFileName(dialog.text);
      if (name === null) return;
      const note = item.note!;
      if (dialog.kind === "renameNote") {
        const ok = await run(`rename-note-${note.sourceId}`, async () => {
          const { newPath } = await gateway.renameNote(note.sourceId, name);
          noteMutated({ ...note, filePath: newPath || `${note.folderPath}/${name}`, title: withoutMd(name) });
        });
        if (ok) setNameDialog(null);
      } else {
        const ok = await run(`duplicate-note-${note.sourceId}`, async () => {
          const copy = await gateway.duplicateNote(note.sourceId, name);
          const summary = { ...note, filePath: copy.newPath, sourceId: copy.sourceId, sourceType: "JournalEntry", title: withoutMd(name) };
          noteMutated(summary);
          setSelectedFolder(summary.folderPath);
          openNote(summary, false);
        });
        if (ok) setNameDialog(null);
      }
    } else {
      const target = dialog.text.trim();
      if (target === "") return;
      const list = dialog.items.filter((i) => i.kind === "note").map((i) => i.note!);
      await moveNotes(dialog.kind === "moveNote" ? `move-note-${list[0].sourceId}` : "move-selection", list, target);
      setNameDialog(null);
    }
  };

  const confirmDelete = async () => {
    const dialog = confirm;
    if (dialog === null) return;
    const item = dialog.items[0];
    setConfirm(null);
    // The open tabs of the notes going save nothing until the deletion is over.
    const { notes } = stateRef.current;
    const going = dialog.items.flatMap((i) => (i.kind === "note" ? [i.sourceId!] : notes.filter((n) => isWithin(n.folderPath, i.path)).map((n) => n.sourceId)));
    noteDeletionStarting(going);
    try {
      if (dialog.kind === "deleteSelection") {
        await deleteSelection(dialog.items);
      } else if (dialog.kind === "deleteFolder") {
        const inside = notes.filter((n) => isWithin(n.folderPath, item.path)).map((n) => n.sourceId);
        await run(`delete-folder-${item.path}`, async () => {
          await gateway.deleteFolder(item.path);
          if (isWithin(stateRef.current.selectedFolder, item.path)) setSelectedFolder(ROOT);
          sourcesDeleted(inside, ROOT);
        });
      } else {
        const note = item.note!;
        await run(`delete-note-${note.sourceId}`, async () => {
          await gateway.deleteNote(note.sourceId);
          sourcesDeleted([note.sourceId], note.folderPath);
          if (stateRef.current.activeSourceId === note.sourceId) showEditor();
        });
      }
    } finally {
      noteDeletionEnded(going);
    }
  };

  const createFolder = async () => {
    const name = folderName.trim();
    if (name === "") {
      setFolderForm(false);
      return;
    }
    const ok = await run("create-folder", () => gateway.createFolder(name, selectedFolder));
    if (ok) {
      setFolderForm(false);
      setFolderName("");
    }
  };

  const openCapture = (key: MessageKey, screen: ScreenId) => {
    setMenu(null);
    setFolderForm(false);
    if (key === "capture.action.note") createNote(selectedFolder, effectivePolicy(folders, selectedFolder));
    else shell.onOpenScreen({ screenId: screen });
  };

  // --- Rendering --------------------------------------------------------------------
  const scrollRef = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtualizer({ count: rows.length, getScrollElement: () => scrollRef.current, estimateSize: () => 28, overscan: 40 });
  const noFolderRows = tree.folders.length === 0;
  const anyMatch = useMemo(() => filterNotes(notes, filter).length > 0, [notes, filter]);
  const pressedRow =
    activeSourceId !== null && rowById.has(noteRowId(activeSourceId))
      ? noteRowId(activeSourceId)
      : activeSourceId === null
        ? folderRowId(selectedFolder)
        : null;

  const focusRow = (index: number) => {
    const row = rows[Math.max(0, Math.min(rows.length - 1, index))];
    if (row === undefined) return;
    virtualizer.scrollToIndex(rows.indexOf(row));
    requestAnimationFrame(() => scrollRef.current?.querySelector<HTMLElement>(`[data-row-id="${CSS.escape(row.id)}"]`)?.focus());
  };

  return (
    <section className="notes-sidebar" aria-label={t("sidebar.notes.workspace.label")} data-status={status} data-busy={busy ?? ""}>
      <div className="notes-sidebar__header">
        <input
          className="notes-sidebar__filter"
          type="search"
          aria-label={t("sidebar.notes.search.label")}
          placeholder={t("sidebar.notes.search.placeholder")}
          value={filter}
          onChange={(event) => setFilter(event.target.value)}
        />
        <MenuTrigger
          onOpenChange={(open) => {
            if (open) {
              setFolderForm(false);
              setMenu(null);
            }
          }}
        >
          <Button className="icon-button notes-sidebar__capture" aria-label={t("capture.trigger")}>
            <Plus aria-hidden size={16} />
          </Button>
          <Popover className="notes-popover" placement="bottom end">
            <Menu
              className="notes-menu"
              aria-label={t("capture.title")}
              onAction={(key) => {
                const action = CAPTURE_ACTIONS.find((a) => a.label === key);
                if (action !== undefined) openCapture(action.label, action.screen);
              }}
            >
              {CAPTURE_ACTIONS.map((action) => (
                <MenuItem key={action.label} id={action.label} className="notes-menu__item" data-capture={action.screen} textValue={t(action.label)}>
                  {CAPTURE_ICONS[action.label]}
                  <span>{t(action.label)}</span>
                </MenuItem>
              ))}
            </Menu>
          </Popover>
        </MenuTrigger>
        <button
          type="button"
          className="icon-button notes-sidebar__new-folder"
          aria-label={t("sidebar.notes.action.newFolder")}
          title={t("sidebar.notes.action.newFolder")}
          aria-expanded={folderForm}
          onClick={() => {
            setMenu(null);
            setFolderForm((open) => !open);
          }}
        >
          <FolderPlus aria-hidden size={16} />
        </button>
      </div>
      {folderForm && (
        <form
          className="notes-folder-form"
          onSubmit={(event) => {
            event.preventDefault();
            void createFolder();
          }}
        >
          <label className="notes-folder-form__label">
            <span>{t("sidebar.notes.folder.create.inputLabel")}</span>
            <input
              autoFocus
              value={folderName}
              placeholder={t("sidebar.notes.folder.create.placeholder")}
              onChange={(event) => setFolderName(event.target.value)}
              onKeyDown={(event) => {
                if (event.key === "Escape") {
                  event.preventDefault();
                  setFolderForm(false);
                }
              }}
            />
          </label>
          <div className="notes-folder-form__actions">
            <button type="button" className="notes-button" onClick={() => setFolderForm(false)}>
              {t("sidebar.notes.folder.create.cancel")}
            </button>
            <button type="submit" className="notes-button notes-button--primary" disabled={busy === "create-folder"}>
              {t("sidebar.notes.folder.create.submit")}
            </button>
          </div>
        </form>
      )}
      {status === "loading" && (
        <p className="notes-sidebar__status notes-sidebar__status--loading" role="status">
          {t("sidebar.notes.status.loading")}
        </p>
      )}
      {status === "error" && (
        <div className="notes-sidebar__alert" role="alert">
          <strong>{t("sidebar.notes.loadError.title")}</strong>
          <span>{loadError}</span>
        </div>
      )}
      {status !== "loading" && !anyMatch && noFolderRows && (
        <p className="notes-sidebar__status">{t(filter.trim() === "" && notes.length === 0 ? "sidebar.notes.status.noNotes" : "sidebar.notes.status.empty")}</p>
      )}
      <div
        ref={scrollRef}
        className="notes-tree"
        role="tree"
        aria-multiselectable="true"
        aria-label={t("sidebar.notes.workspace.label")}
        data-dragging={drag !== null ? "true" : "false"}
        onScroll={() => setMenu(null)}
      >
        <div style={{ height: virtualizer.getTotalSize(), position: "relative" }}>
          {virtualizer.getVirtualItems().map((virtual) => {
            const row = rows[virtual.index];
            const isFolder = row.kind === "folder";
            const expanded = isFolder && !collapsed.has(row.path);
            const isRoot = row.id === ROOT_ROW;
            const label = isRoot ? t("sidebar.notes.tree.root") : isFolder ? `${row.name}/` : row.name;
            const disabled = isFolder && busy === `rename-folder-${row.path}`;
            return (
              <div
                key={row.id}
                role="treeitem"
                tabIndex={pressedRow === row.id || (pressedRow === null && virtual.index === 0) ? 0 : -1}
                className={`notes-row notes-row--${row.kind}`}
                data-row-id={row.id}
                data-path={isFolder ? row.path : row.note.filePath}
                data-selected={selectedSet.has(row.id) ? "true" : "false"}
                data-drop-target={drag !== null && isFolder && drag.target === row.path ? "true" : "false"}
                aria-selected={selectedSet.has(row.id)}
                aria-expanded={isFolder && row.hasChildren ? expanded : undefined}
                aria-pressed={pressedRow === row.id}
                aria-level={row.depth + 1}
                aria-disabled={disabled || undefined}
                title={row.kind === "note" ? row.name : undefined}
                style={{ transform: `translateY(${virtual.start}px)`, paddingInlineStart: 4 + row.depth * 14 }}
                onPointerDown={(event) => onRowPress(row, event)}
                onMouseDown={(event) => onRowPress(row, event)}
                onClick={(event) => {
                  // Only the primary button chooses; a secondary press opens the menu alone.
                  if (disabled || event.button !== 0 || lastButton.current !== 0) return;
                  const onChevron = (event.target as HTMLElement).closest(".notes-row__chevron") !== null;
                  clickRow(row, event, onChevron);
                }}
                onContextMenu={(event) => {
                  event.preventDefault();
                  openContextMenu(row, event.clientX, event.clientY);
                }}
                onKeyDown={(event) => {
                  const index = virtual.index;
                  if (event.key === "ArrowDown") focusRow(index + 1);
                  else if (event.key === "ArrowUp") focusRow(index - 1);
                  else if ((event.key === "ArrowRight" && isFolder && !expanded) || (event.key === "ArrowLeft" && isFolder && expanded)) {
                    clickRow(row, { shiftKey: false, ctrlKey: false, metaKey: false }, true);
                  } else if (event.key === "Enter" && row.kind === "note" && (event.ctrlKey || event.metaKey)) openNote(row.note, true);
                  else if (event.key === "Enter" || event.key === " ") clickRow(row, { shiftKey: event.shiftKey, ctrlKey: false, metaKey: false }, false);
                  else if (event.key === "ContextMenu" || (event.key === "F10" && event.shiftKey)) {
                    const box = event.currentTarget.getBoundingClientRect();
                    openContextMenu(row, box.left + 16, box.bottom);
                  } else return;
                  event.preventDefault();
                }}
              >
                {isFolder ? (
                  <span className="notes-row__chevron" aria-hidden>
                    {row.hasChildren ? expanded ? <ChevronDown size={14} /> : <ChevronRight size={14} /> : null}
                  </span>
                ) : (
                  <span className="notes-row__chevron" aria-hidden />
                )}
                {isFolder ? expanded ? <FolderOpen aria-hidden size={14} /> : <Folder aria-hidden size={14} /> : <FileText aria-hidden size={14} />}
                <span className="notes-row__label">{label}</span>
                {isFolder && row.folder?.folderPolicy === "MemoOnly" && <span className="notes-pill">{t("sidebar.notes.folder.policy.memoPill")}</span>}
              </div>
            );
          })}
        </div>
      </div>
      {drag !== null && <DragPreview drag={drag} folders={folders} />}
      {menu !== null && (
        <ContextMenu
          menu={menu}
          busy={busy}
          folders={folders}
          onClose={() => setMenu(null)}
          onNewNoteHere={(path) => createNote(path, effectivePolicy(folders, path))}
          onRename={(item) =>
            setNameDialog(
              item.kind === "folder"
                ? { kind: "renameFolder", items: [item], text: folders.get(item.path)?.name ?? fileName(item.path) }
                : { kind: "renameNote", items: [item], text: fileName(item.path) },
            )
          }
          onMove={(items) => setNameDialog({ kind: items.length > 1 ? "moveSelection" : "moveNote", items, text: items[0].folderPath })}
          onDuplicate={(item) => setNameDialog({ kind: "duplicateNote", items: [item], text: `${withoutMd(fileName(item.path))} copy.md` })}
          onDelete={(items) => setConfirm({ kind: items.length > 1 ? "deleteSelection" : items[0].kind === "folder" ? "deleteFolder" : "deleteNote", items })}
          onPolicy={(item, makeMemo) =>
            void run(`${makeMemo ? "set" : "clear"}-folder-policy-${item.path}`, () =>
              makeMemo ? gateway.setFolderMemoOnly(item.path) : gateway.clearFolderPolicy(item.path),
            )
          }
        />
      )}
      {nameDialog !== null && (
        <NameDialogView
          dialog={nameDialog}
          busy={busy}
          suggestions={allFolderPaths(tree)}
          onChange={(text) => setNameDialog({ ...nameDialog, text })}
          onCancel={() => setNameDialog(null)}
          onSubmit={() => void submitName()}
        />
      )}
      {confirm !== null && <ConfirmView confirm={confirm} onCancel={() => setConfirm(null)} onConfirm={() => void confirmDelete()} />}
    </section>
  );
}

function DragPreview({ drag, folders }: { drag: Drag; folders: Map<string, FolderNode> }) {
  const { t } = useI18n();
  const notes = drag.items.filter((i) => i.kind === "note");
  const title =
    drag.items.length > 1
      ? t("sidebar.notes.selection.drag.items", { count: drag.items.length })
      : notes.length === 1
        ? fileName(notes[0].path)
        : `${drag.items[0] === undefined ? "" : drag.items[0].path === ROOT ? ROOT : fileName(drag.items[0].path)}/`;
  const targetName =
    drag.target === null ? null : drag.target === ROOT ? t("sidebar.notes.tree.root") : `${folders.get(drag.target)?.name ?? fileName(drag.target)}/`;
  return (
    <div className="notes-drag-preview" style={{ left: drag.x + 14, top: drag.y + 14 }} aria-hidden>
      <span className="notes-drag-preview__plus">+</span>
      <span className="notes-drag-preview__text">
        <strong>{title}</strong>
        <span>{targetName === null ? t("sidebar.notes.selection.drag.ready") : t("sidebar.notes.selection.drag.moveTo", { folder: targetName })}</span>
      </span>
    </div>
  );
}

interface ContextMenuProps {
  menu: NonNullable<MenuState>;
  busy: string | null;
  folders: Map<string, FolderNode>;
  onClose(): void;
  onNewNoteHere(path: string): void;
  onRename(item: SelectionItem): void;
  onMove(items: SelectionItem[]): void;
  onDuplicate(item: SelectionItem): void;
  onDelete(items: SelectionItem[]): void;
  onPolicy(item: SelectionItem, makeMemoOnly: boolean): void;
}

// The right-click menu: kept inside the window, closed by a press outside it,
// Escape, scrolling or the window losing focus.
function ContextMenu({ menu, busy, folders, onClose, onNewNoteHere, onRename, onMove, onDuplicate, onDelete, onPolicy }: ContextMenuProps) {
  const { t } = useI18n();
  const ref = useRef<HTMLDivElement>(null);
  const [position, setPosition] = useState({ left: menu.x, top: menu.y, maxWidth: 220, maxHeight: window.innerHeight - 16 });
  const items = menu.items.filter((i) => !(i.kind === "folder" && i.path === ROOT));
  const single = items.length === 1 ? items[0] : null;

  useLayoutEffect(() => {
    const box = ref.current?.getBoundingClientRect();
    setPosition(menuPosition(menu.x, menu.y, box?.width ?? 220, box?.height ?? 0, window.innerWidth, window.innerHeight));
    ref.current?.querySelector<HTMLElement>("[role=menuitem]:not([disabled])")?.focus();
  }, [menu]);

  useEffect(() => {
    const onPress = (event: MouseEvent) => {
      if (ref.current !== null && !ref.current.contains(event.target as Node)) onClose();
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") {
        event.preventDefault();
        onClose();
      }
    };
    window.addEventListener("mousedown", onPress, true);
    window.addEventListener("keydown", onKey, true);
    window.addEventListener("scroll", onClose, true);
    window.addEventListener("blur", onClose);
    return () => {
      window.removeEventListener("mousedown", onPress, true);
      window.removeEventListener("keydown", onKey, true);
      window.removeEventListener("scroll", onClose, true);
      window.removeEventListener("blur", onClose);
    };
  }, [onClose]);

  const entries: { key: string; label: string; busyKey: string; danger?: boolean; act(): void }[] = [];
  if (single === null) {
    if (items.length > 0 && items.every((i) => i.kind === "note")) {
      entries.push({
        key: "move-selection",
        label: t("sidebar.notes.selection.move.action", { count: items.length }),
        busyKey: "move-selection",
        act: () => onMove(items),
      });
    }
    entries.push({
      key: "delete-selection",
      label: t("sidebar.notes.selection.delete.action"),
      busyKey: "delete-selection",
      danger: true,
      act: () => onDelete(items),
    });
  } else if (single.kind === "folder") {
    const memo = folders.get(single.path)?.folderPolicy === "MemoOnly";
    entries.push(
      { key: "new-note", label: t("sidebar.notes.folder.newNoteHere.action"), busyKey: "", act: () => onNewNoteHere(single.path) },
      { key: "rename-folder", label: t("sidebar.notes.folder.rename.action"), busyKey: `rename-folder-${single.path}`, act: () => onRename(single) },
      memo
        ? {
            key: "clear-policy",
            label: t("sidebar.notes.folder.policy.clearMemoOnly.action"),
            busyKey: `clear-folder-policy-${single.path}`,
            act: () => onPolicy(single, false),
          }
        : {
            key: "set-policy",
            label: t("sidebar.notes.folder.policy.makeMemoOnly.action"),
            busyKey: `set-folder-policy-${single.path}`,
            act: () => onPolicy(single, true),
          },
      {
        key: "delete-folder",
        label: t("sidebar.notes.folder.delete.action"),
        busyKey: `delete-folder-${single.path}`,
        danger: true,
        act: () => onDelete([single]),
      },
    );
  } else {
    const id = single.sourceId ?? "";
    entries.push(
      { key: "rename-note", label: t("sidebar.notes.note.context.rename.action"), busyKey: `rename-note-${id}`, act: () => onRename(single) },
      { key: "delete-note", label: t("sidebar.notes.note.context.delete.action"), busyKey: `delete-note-${id}`, danger: true, act: () => onDelete([single]) },
      { key: "move-note", label: t("sidebar.notes.note.context.move.action"), busyKey: `move-note-${id}`, act: () => onMove([single]) },
      { key: "duplicate-note", label: t("sidebar.notes.note.context.duplicate.action"), busyKey: `duplicate-note-${id}`, act: () => onDuplicate(single) },
    );
  }

  const moveFocus = (step: number) => {
    const buttons = [...(ref.current?.querySelectorAll<HTMLElement>("[role=menuitem]:not([disabled])") ?? [])];
    const at = buttons.indexOf(document.activeElement as HTMLElement);
    buttons[(at + step + buttons.length) % buttons.length]?.focus();
  };

  return (
    <div
      ref={ref}
      className="notes-context-menu"
      role="menu"
      aria-label={t(single?.kind === "folder" ? "sidebar.notes.menu.folder" : "sidebar.notes.menu.note")}
      style={{ left: position.left, top: position.top, maxWidth: position.maxWidth, maxHeight: position.maxHeight }}
      onKeyDown={(event) => {
        if (event.key === "ArrowDown") moveFocus(1);
        else if (event.key === "ArrowUp") moveFocus(-1);
        else return;
        event.preventDefault();
      }}
    >
      {entries.map((entry) => (
        <button
          key={entry.key}
          type="button"
          role="menuitem"
          className={`notes-context-menu__item${entry.danger === true ? " notes-context-menu__item--danger" : ""}`}
          data-action={entry.key}
          disabled={entry.busyKey !== "" && busy === entry.busyKey}
          onClick={() => {
            onClose();
            entry.act();
          }}
        >
          {entry.label}
        </button>
      ))}
    </div>
  );
}

const NAME_DIALOG_TEXTS: Record<NonNullable<NameDialog>["kind"], { title: MessageKey; label: MessageKey }> = {
  renameFolder: { title: "sidebar.notes.folder.rename.action", label: "sidebar.notes.folder.rename.prompt" },
  renameNote: { title: "sidebar.notes.note.rename.action", label: "sidebar.notes.note.rename.prompt" },
  moveNote: { title: "sidebar.notes.note.move.action", label: "sidebar.notes.note.move.prompt" },
  moveSelection: { title: "sidebar.notes.note.move.action", label: "sidebar.notes.selection.move.prompt" },
  duplicateNote: { title: "sidebar.notes.note.duplicate.action", label: "sidebar.notes.note.duplicate.prompt" },
};

function busyKeyOf(dialog: NonNullable<NameDialog>): string {
  const item = dialog.items[0];
  switch (dialog.kind) {
    case "renameFolder":
      return `rename-folder-${item.path}`;
    case "renameNote":
      return `rename-note-${item.sourceId}`;
    case "moveNote":
      return `move-note-${item.sourceId}`;
    case "duplicateNote":
      return `duplicate-note-${item.sourceId}`;
    default:
      return "move-selection";
  }
}

function NameDialogView({
  dialog,
  busy,
  suggestions,
  onChange,
  onCancel,
  onSubmit,
}: {
  dialog: NonNullable<NameDialog>;
  busy: string | null;
  suggestions: string[];
  onChange(text: string): void;
  onCancel(): void;
  onSubmit(): void;
}) {
  const { t } = useI18n();
  const texts = NAME_DIALOG_TEXTS[dialog.kind];
  const input = useRef<HTMLInputElement>(null);
  const moving = dialog.kind === "moveNote" || dialog.kind === "moveSelection";
  useEffect(() => {
    const field = input.current;
    if (field === null) return;
    field.focus();
    const end = dialog.kind === "renameNote" && /\.md$/i.test(field.value) ? field.value.length - 3 : field.value.length;
    field.setSelectionRange(0, end);
    // Only when the dialog opens.
  }, [dialog.kind]);
  return (
    <ModalOverlay className="notes-dialog-backdrop" isOpen isDismissable onOpenChange={(open) => !open && onCancel()}>
      <Modal className="notes-dialog">
        <Dialog aria-label={t(texts.title)} data-dialog={dialog.kind}>
          <form
            onSubmit={(event) => {
              event.preventDefault();
              onSubmit();
            }}
          >
            <h2 className="notes-dialog__title">{t(texts.title)}</h2>
            <label className="notes-dialog__field">
              <span>{t(texts.label)}</span>
              <input ref={input} value={dialog.text} onChange={(event) => onChange(event.target.value)} />
            </label>
            {moving && (
              <>
                <p className="notes-dialog__hint">
                  {suggestions.map((path, index) => (
                    <span key={path}>
                      {index > 0 && ", "}
                      <button type="button" className="notes-dialog__suggestion" onClick={() => onChange(path)}>
                        {path}
                      </button>
                    </span>
                  ))}
                </p>
              </>
            )}
            <div className="notes-dialog__actions">
              <button type="button" className="notes-button" onClick={onCancel}>
                {t("sidebar.notes.dialog.cancel")}
              </button>
              <button type="submit" className="notes-button notes-button--primary" disabled={busy === busyKeyOf(dialog)}>
                {t(texts.title)}
              </button>
            </div>
          </form>
        </Dialog>
      </Modal>
    </ModalOverlay>
  );
}

const CONFIRM_TEXTS: Record<NonNullable<Confirm>["kind"], { title: MessageKey; message: MessageKey }> = {
  deleteFolder: { title: "sidebar.notes.folder.delete.action", message: "sidebar.notes.folder.delete.confirm" },
  deleteNote: { title: "sidebar.notes.note.delete.action", message: "sidebar.notes.note.delete.confirm" },
  deleteSelection: { title: "sidebar.notes.selection.delete.title", message: "sidebar.notes.selection.delete.confirm" },
};

function ConfirmView({ confirm, onCancel, onConfirm }: { confirm: NonNullable<Confirm>; onCancel(): void; onConfirm(): void }) {
  const { t } = useI18n();
  const texts = CONFIRM_TEXTS[confirm.kind];
  const count = topLevelItems(confirm.items).length;
  return (
    <ModalOverlay className="notes-dialog-backdrop" isOpen isDismissable onOpenChange={(open) => !open && onCancel()}>
      <Modal className="notes-dialog">
        <Dialog role="alertdialog" aria-label={t(texts.title)} data-dialog={confirm.kind}>
          <h2 className="notes-dialog__title">{t(texts.title)}</h2>
          <p>{t(texts.message, { count: confirm.kind === "deleteSelection" ? count : 1 })}</p>
          <div className="notes-dialog__actions">
            <button type="button" className="notes-button" autoFocus onClick={onCancel}>
              {t("sidebar.notes.dialog.cancel")}
            </button>
            <button type="button" className="notes-button notes-button--danger" data-confirm="true" onClick={onConfirm}>
              {t(texts.title)}
            </button>
          </div>
        </Dialog>
      </Modal>
    </ModalOverlay>
  );
}

export default NotesSidebar;
