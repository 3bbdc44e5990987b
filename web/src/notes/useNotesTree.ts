import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useI18n } from "../i18n/I18nProvider";
import { errorText } from "../ipc/errors";
import type { ShellView } from "../shell/services";
import type { NotesGateway } from "./gateway";
import { folderIndex, type NotesTree, type NoteSummary, readNotes, ROOT, visibleRows } from "./model";

export type TreeStatus = "idle" | "loading" | "ready" | "error";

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

  const folders = useMemo(() => folderIndex(tree), [tree]);
  const rows = useMemo(() => visibleRows(tree, notes, filter, collapsed), [tree, notes, filter, collapsed]);
  const rowById = useMemo(() => new Map(rows.map((row) => [row.id, row])), [rows]);

  const latestLoad = useRef(0);
  // A quiet load keeps the rows shown while it runs (a refresh nobody asked for).
  const load = useCallback(
    async (quiet = false): Promise<NoteSummary[] | null> => {
      const request = ++latestLoad.current;
      if (!quiet) {
        setStatus("loading");
        setLoadError("");
      }
      try {
        const [nextTree, nextNotes] = await Promise.all([gateway.listTree(), gateway.listNotes()]);
        if (request !== latestLoad.current) return nextNotes;
        setTree(nextTree);
        setNotes(nextNotes);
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
        setStatus("error");
        setLoadError(errorText(error, t("sidebar.notes.loadError.title")));
        return null;
      }
    },
    [gateway, t],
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
