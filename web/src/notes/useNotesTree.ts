import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useI18n } from "../i18n/I18nProvider";
import { errorText } from "../ipc/errors";
import { afterNextFrame, firstScreenPartShown, firstScreenShown } from "../shell/firstScreen";
import type { ShellView } from "../shell/services";
import { callsAnswered, type NotesGateway } from "./gateway";
import { firstRowsStep, folderIndex, type NotesTree, type NoteSummary, readNotes, ROOT, visibleRows } from "./model";

export type TreeStatus = "idle" | "loading" | "ready" | "error";

// A workspace with more notes than the first screen's rows (and then some)
// draws those rows from the notes of the few folders they show, and the whole
// list follows: listing, sending and sorting every note would hold the window
// empty for as long as the workspace is large.
const FIRST_ROWS = 120;
// Folders asked for one by one before the whole list is waited for instead.
const FIRST_ROWS_FOLDERS = 8;

// The whole list waits at most this long for the other calls of the start.
const WHOLE_LIST_WAIT_MS = 1000;

// After the next frame has been drawn, the window's first screen (the
// restored tabs among it) is shown and the calls the page made meanwhile have
// their answers, or the bound has passed.
function afterFirstRowsShown(): Promise<void> {
  const drawn = new Promise<void>((resolve) => afterNextFrame(resolve));
  return drawn.then(() => Promise.race([firstScreenShown().then(callsAnswered), new Promise<void>((resolve) => setTimeout(resolve, WHOLE_LIST_WAIT_MS))]));
}

// The folder tree and its notes as the backend lists them, the filter and the
// collapsed folders, and the rows they show.
export function useNotesTree(gateway: NotesGateway, view: ShellView) {
  const { t } = useI18n();
  const [tree, setTree] = useState<NotesTree>({ rootPath: ROOT, folders: [] });
  const [notes, setNotes] = useState<NoteSummary[]>([]);
  const [status, setStatus] = useState<TreeStatus>("idle");
  const [loadError, setLoadError] = useState("");
  const [filter, setFilter] = useState("");
  const [collapsed, setCollapsed] = useState<ReadonlySet<string>>(() => new Set());
  const [unreadable, setUnreadable] = useState<ReadonlySet<string>>(() => new Set());

  // The sidebar's part of the window's first screen: its first rows, or why it has none.
  useEffect(() => {
    if (status === "ready" || status === "error") firstScreenPartShown("notes");
  }, [status]);

  // While only the first rows' notes are known: how many rows that is.
  const [firstRows, setFirstRows] = useState<number | null>(null);

  const folders = useMemo(() => folderIndex(tree), [tree]);
  const rows = useMemo(() => {
    const all = visibleRows(tree, notes, filter, collapsed);
    return firstRows !== null && filter.trim() === "" ? all.slice(0, firstRows) : all;
  }, [tree, notes, filter, collapsed, firstRows]);
  const rowById = useMemo(() => new Map(rows.map((row) => [row.id, row])), [rows]);

  const latestLoad = useRef(0);
  const shownFilter = useRef(filter);
  // eslint-disable-next-line react-hooks/refs -- keeps the latest value for the loads that outlive this render
  shownFilter.current = filter;
  const shownCollapsed = useRef(collapsed);
  // eslint-disable-next-line react-hooks/refs -- keeps the latest value for the loads that outlive this render
  shownCollapsed.current = collapsed;

  // Shows the first rows of a large workspace from the notes of the folders
  // they hold; false when those rows need the whole list after all.
  const showFirstRows = useCallback(
    async (nextTree: NotesTree, request: number): Promise<boolean> => {
      const known = new Map<string, number>();
      const shown: NoteSummary[] = [];
      for (let asked = 0; asked <= FIRST_ROWS_FOLDERS; asked++) {
        const step = firstRowsStep(nextTree, shownCollapsed.current, known, FIRST_ROWS);
        if (step.kind === "all" || (step.kind === "fetch" && asked === FIRST_ROWS_FOLDERS)) return false;
        if (step.kind === "known") {
          setTree(nextTree);
          setNotes(shown);
          setFirstRows(step.rows);
          setStatus("ready");
          return true;
        }
        // Only the folder's own notes: those of its subfolders, in a large
        // workspace most of the notes below it, are left to their own steps.
        const listed = await gateway.listNotes({ folderPath: step.folder, folderOnly: true });
        if (request !== latestLoad.current) return false;
        const own = listed.filter((note) => note.folderPath === step.folder);
        known.set(step.folder, own.length);
        shown.push(...own);
      }
      return false;
    },
    [gateway],
  );

  // A quiet load keeps the rows shown while it runs (a refresh nobody asked for).
  const load = useCallback(
    async (quiet = false): Promise<NoteSummary[] | null> => {
      const request = ++latestLoad.current;
      if (!quiet) {
        setStatus("loading");
        setLoadError("");
      }
      try {
        let nextTree: NotesTree;
        let nextNotes: NoteSummary[];
        if (quiet || shownFilter.current.trim() !== "") {
          [nextTree, nextNotes] = await Promise.all([gateway.listTree(), gateway.listNotes()]);
        } else {
          // The newest notes, one more than the first rows: when they are all,
          // the list is complete.
          [nextTree, nextNotes] = await Promise.all([gateway.listTree(), gateway.listNotes({ limit: FIRST_ROWS + 1 })]);
          if (request !== latestLoad.current) return null;
          if (nextNotes.length > FIRST_ROWS) {
            if (await showFirstRows(nextTree, request)) await afterFirstRowsShown();
            if (request !== latestLoad.current) return null;
            nextNotes = await gateway.listNotes();
          }
        }
        if (request !== latestLoad.current) return nextNotes;
        setTree(nextTree);
        setNotes(nextNotes);
        setFirstRows(null);
        setStatus("ready");
        setLoadError("");
        const known = folderIndex(nextTree);
        setCollapsed((set) => new Set([...set].filter((path) => path === ROOT || known.has(path))));
        // Every note's file is read for this, so the tree does not wait for it.
        gateway.listUnreadable().then(
          (ids) => {
            if (request === latestLoad.current) setUnreadable(new Set(ids));
          },
          (error: unknown) => console.error("[notes] unreadable notes could not be listed", error),
        );
        return nextNotes;
      } catch (error) {
        if (request !== latestLoad.current) return null;
        setFirstRows(null);
        setStatus("error");
        setLoadError(errorText(error, t("sidebar.notes.loadError.title")));
        return null;
      }
    },
    [gateway, showFirstRows, t],
  );

  const refreshKey = view.refreshKeys.notes;
  useEffect(() => {
    // eslint-disable-next-line react-hooks/set-state-in-effect -- the first read starts when the panel mounts
    void load();
  }, [load, refreshKey]);

  // Notes added, changed, renamed or removed by another program: the tree is
  // listed afresh, as the open tabs look at their files again.
  useEffect(() => gateway.followOutsideChanges(() => void load(true)), [gateway, load]);

  // A note the shell just saved replaces its entry, or joins the list.
  const savedNote = view.savedNote;
  useEffect(() => {
    if (savedNote === null || savedNote.sourceId === null) return;
    const summary = readNotes([{ ...savedNote, pipelinePolicyState: savedNote.pipelinePolicy, pipelinePolicy: savedNote.effectivePipelinePolicy }])[0];
    if (summary === undefined) return;
    // eslint-disable-next-line react-hooks/set-state-in-effect -- the active note's new summary replaces its row as it arrives
    setNotes((list) =>
      list.some((n) => n.sourceId === summary.sourceId) ? list.map((n) => (n.sourceId === summary.sourceId ? summary : n)) : [...list, summary],
    );
  }, [savedNote]);

  const toggleCollapsed = useCallback((path: string) => {
    setCollapsed((set) => {
      const next = new Set(set);
      if (!next.delete(path)) next.add(path);
      return next;
    });
  }, []);

  return { tree, notes, unreadable, status, loadError, filter, setFilter, collapsed, setCollapsed, toggleCollapsed, folders, rows, rowById, load };
}

export type NotesTreeState = ReturnType<typeof useNotesTree>;
