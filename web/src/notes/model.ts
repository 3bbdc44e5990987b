// The notes sidebar's view of the workspace: the folder tree and the note
// summaries as the backend lists them, turned into the rows the panel shows,
// and the rules of selection, filtering and moving that do not need React.

// The event the backend sends when note files changed on disk.
export const NOTES_CHANGED_EVENT = "workspace_notes_changed";

export type FolderPolicy = "Normal" | "MemoOnly";

export interface FolderNode {
  path: string;
  name: string;
  folderPolicy: FolderPolicy | null;
  children: FolderNode[];
  // The folder holds folders below the depth the backend lists.
  deeperThanShown?: boolean;
}

export interface NotesTree {
  rootPath: string;
  folders: FolderNode[];
}

export interface NoteSummary {
  sourceId: string;
  sourceType: string;
  pipelinePolicyState: string;
  pipelinePolicy: string;
  title: string;
  filePath: string;
  folderPath: string;
  charCount: number;
  updatedAt: string;
}

export const ROOT = "notes";
export const ROOT_ROW = `folder:${ROOT}`;

export type Row =
  | { id: string; kind: "folder"; path: string; name: string; depth: number; folder: FolderNode | null; hasChildren: boolean }
  | { id: string; kind: "note"; note: NoteSummary; name: string; depth: number };

export const folderRowId = (path: string) => `folder:${path}`;
export const noteRowId = (sourceId: string) => `note:${sourceId}`;

export function fileName(path: string): string {
  return path.slice(path.lastIndexOf("/") + 1);
}

export function parentOf(path: string): string {
  const slash = path.lastIndexOf("/");
  return slash > 0 ? path.slice(0, slash) : ROOT;
}

// Whether `path` is `folder` itself or lies below it.
export function isWithin(path: string, folder: string): boolean {
  return path === folder || path.startsWith(`${folder}/`);
}

function text(value: unknown, fallback = ""): string {
  return typeof value === "string" ? value : fallback;
}

function readFolder(value: unknown): FolderNode | null {
  if (value === null || typeof value !== "object") return null;
  const record = value as Record<string, unknown>;
  const path = text(record.path);
  if (path === "") return null;
  const policy = record.folderPolicy === "MemoOnly" || record.folderPolicy === "Normal" ? record.folderPolicy : null;
  const children = Array.isArray(record.children) ? record.children.map(readFolder).filter((f): f is FolderNode => f !== null) : [];
  return { path, name: text(record.name, fileName(path)), folderPolicy: policy, children, deeperThanShown: record.deeperThanShown === true };
}

export function readTree(value: unknown): NotesTree {
  const record = (value ?? {}) as Record<string, unknown>;
  const folders = Array.isArray(record.folders) ? record.folders.map(readFolder).filter((f): f is FolderNode => f !== null) : [];
  return { rootPath: text(record.rootPath, ROOT), folders };
}

export function readNotes(value: unknown): NoteSummary[] {
  const list = Array.isArray(value) ? value : Array.isArray((value as { notes?: unknown })?.notes) ? (value as { notes: unknown[] }).notes : [];
  const notes: NoteSummary[] = [];
  for (const item of list) {
    const r = item as Record<string, unknown> | null;
    if (r === null || typeof r !== "object" || typeof r.sourceId !== "string" || typeof r.filePath !== "string") continue;
    const policy = text(r.pipelinePolicy, "Normal");
    notes.push({
      sourceId: r.sourceId,
      sourceType: text(r.sourceType, "JournalEntry"),
      pipelinePolicy: policy,
      pipelinePolicyState: text(r.pipelinePolicyState, policy),
      title: text(r.title),
      filePath: r.filePath,
      folderPath: text(r.folderPath, parentOf(r.filePath)),
      charCount: typeof r.charCount === "number" ? r.charCount : 0,
      updatedAt: text(r.updatedAt),
    });
  }
  return notes;
}

// Every folder of the tree by path, depth-first in the order received.
export function folderIndex(tree: NotesTree): Map<string, FolderNode> {
  const index = new Map<string, FolderNode>();
  const walk = (nodes: FolderNode[]) => {
    for (const node of nodes) {
      index.set(node.path, node);
      walk(node.children);
    }
  };
  walk(tree.folders);
  return index;
}

// "notes" first, then every folder depth-first: the move dialog's suggestions.
export function allFolderPaths(tree: NotesTree): string[] {
  return [ROOT, ...folderIndex(tree).keys()];
}

export function effectivePolicy(folders: Map<string, FolderNode>, path: string): FolderPolicy {
  for (let at: string | null = path; at !== null; at = at === ROOT || !at.includes("/") ? null : parentOf(at)) {
    const own = folders.get(at)?.folderPolicy;
    if (own != null) return own;
  }
  return "Normal";
}

const collator = new Intl.Collator(undefined, { numeric: false });

// Notes grouped by folder, each group sorted by file name.
export function notesByFolder(notes: readonly NoteSummary[]): Map<string, NoteSummary[]> {
  const groups = new Map<string, NoteSummary[]>();
  for (const note of notes) {
    const group = groups.get(note.folderPath);
    if (group === undefined) groups.set(note.folderPath, [note]);
    else group.push(note);
  }
  const keyed = new Map<NoteSummary, string>();
  for (const group of groups.values()) {
    for (const note of group) keyed.set(note, fileName(note.filePath));
    group.sort((a, b) => collator.compare(keyed.get(a)!, keyed.get(b)!));
  }
  return groups;
}

export function filterNotes(notes: readonly NoteSummary[], filter: string): NoteSummary[] {
  const wanted = filter.trim().toLowerCase();
  if (wanted === "") return [...notes];
  return notes.filter((note) => fileName(note.filePath).toLowerCase().includes(wanted));
}

// The visible rows: the root, then each folder depth-first with its child
// folders before its notes; nothing below a collapsed folder. With a filter
// set, only folders that hold a matching note themselves or below are shown.
export function visibleRows(tree: NotesTree, notes: readonly NoteSummary[], filter: string, collapsed: ReadonlySet<string>): Row[] {
  const filtering = filter.trim() !== "";
  const groups = notesByFolder(filterNotes(notes, filter));
  const holdsMatch = new Map<string, boolean>();
  const check = (node: FolderNode): boolean => {
    let found = (groups.get(node.path)?.length ?? 0) > 0;
    for (const child of node.children) found = check(child) || found;
    holdsMatch.set(node.path, found);
    return found;
  };
  if (filtering) for (const node of tree.folders) check(node);

  const rows: Row[] = [
    { id: ROOT_ROW, kind: "folder", path: ROOT, name: ROOT, depth: 0, folder: null, hasChildren: tree.folders.length > 0 || groups.has(ROOT) },
  ];
  const pushNotes = (path: string, depth: number) => {
    for (const note of groups.get(path) ?? []) rows.push({ id: noteRowId(note.sourceId), kind: "note", note, name: fileName(note.filePath), depth });
  };
  const walk = (nodes: FolderNode[], depth: number) => {
    for (const node of nodes) {
      if (filtering && holdsMatch.get(node.path) !== true) continue;
      rows.push({
        id: folderRowId(node.path),
        kind: "folder",
        path: node.path,
        name: node.name,
        depth,
        folder: node,
        hasChildren: node.children.length > 0 || groups.has(node.path),
      });
      if (collapsed.has(node.path)) continue;
      walk(node.children, depth + 1);
      pushNotes(node.path, depth + 1);
    }
  };
  if (!collapsed.has(ROOT)) {
    walk(tree.folders, 1);
    pushNotes(ROOT, 1);
  }
  return rows;
}

// How far the first rows of the unfiltered tree are known when only some
// folders' notes are: the rows come in the order visibleRows gives them, and a
// folder's notes follow its subfolders. Walking them from the top, this says
// either that the first `wanted` rows (or all rows, when fewer) are known and
// how many there are ("known"), or which folder's notes come next ("fetch"),
// or that the notes lying directly in the root come next ("all"), which only
// the whole list holds.
export type FirstRowsStep = { kind: "known"; rows: number } | { kind: "fetch"; folder: string } | { kind: "all" };

export function firstRowsStep(tree: NotesTree, collapsed: ReadonlySet<string>, known: ReadonlyMap<string, number>, wanted: number): FirstRowsStep {
  let rows = 1;
  if (collapsed.has(ROOT)) return { kind: "known", rows };
  const walk = (nodes: FolderNode[]): FirstRowsStep | null => {
    for (const node of nodes) {
      rows += 1;
      // The folder's own notes: shown after its subfolders, and a folder
      // without subfolders has a chevron only when it holds notes.
      const count = known.get(node.path);
      if (collapsed.has(node.path)) {
        if (node.children.length === 0 && count === undefined) return { kind: "fetch", folder: node.path };
        if (rows >= wanted) return { kind: "known", rows };
        continue;
      }
      const below = walk(node.children);
      if (below !== null) return below;
      if (count === undefined) return { kind: "fetch", folder: node.path };
      rows += count;
      if (rows >= wanted) return { kind: "known", rows };
    }
    return null;
  };
  return walk(tree.folders) ?? { kind: "all" };
}

// The rows from the anchor to the clicked row, both included, in visible order.
export function rangeSelection(rows: readonly Row[], anchor: string, clicked: string): string[] {
  const from = rows.findIndex((row) => row.id === anchor);
  const to = rows.findIndex((row) => row.id === clicked);
  if (from < 0 || to < 0) return [clicked];
  const [start, end] = from <= to ? [from, to] : [to, from];
  return rows.slice(start, end + 1).map((row) => row.id);
}

export interface SelectionItem {
  kind: "folder" | "note";
  path: string; // the folder's path or the note's file path
  folderPath: string; // the folder itself, or the note's folder
  sourceId?: string;
  note?: NoteSummary;
}

export function itemOf(row: Row): SelectionItem {
  return row.kind === "folder"
    ? { kind: "folder", path: row.path, folderPath: row.path }
    : { kind: "note", path: row.note.filePath, folderPath: row.note.folderPath, sourceId: row.note.sourceId, note: row.note };
}

// The items a delete works on: the root is dropped, and so is every item that
// lies inside a selected folder, since deleting that folder takes it along.
export function topLevelItems(items: readonly SelectionItem[]): SelectionItem[] {
  const folders = items.filter((item) => item.kind === "folder" && item.path !== ROOT).map((item) => item.path);
  return items.filter((item) => {
    if (item.kind === "folder" && item.path === ROOT) return false;
    const container = item.kind === "folder" ? parentOf(item.path) : item.folderPath;
    return !folders.some((folder) => isWithin(container, folder) && folder !== item.path);
  });
}

export type DropRefusal = "mixedUnsupported" | "rootFolderUnsupported" | "multipleFoldersUnsupported" | "invalidFolderTarget";

export type DropPlan =
  { kind: "refuse"; reason: DropRefusal } | { kind: "nothing" } | { kind: "moveFolder"; path: string } | { kind: "moveNotes"; notes: NoteSummary[] };

// What releasing the dragged items over a target folder does.
export function planDrop(items: readonly SelectionItem[], target: string): DropPlan {
  const folders = items.filter((item) => item.kind === "folder");
  const notes = items.filter((item) => item.kind === "note");
  if (folders.length > 0 && notes.length > 0) return { kind: "refuse", reason: "mixedUnsupported" };
  if (folders.some((item) => item.path === ROOT)) return { kind: "refuse", reason: "rootFolderUnsupported" };
  if (folders.length > 1) return { kind: "refuse", reason: "multipleFoldersUnsupported" };
  if (folders.length === 1) {
    const path = folders[0].path;
    if (parentOf(path) === target) return { kind: "nothing" };
    if (isWithin(target, path)) return { kind: "refuse", reason: "invalidFolderTarget" };
    return { kind: "moveFolder", path };
  }
  const moving = notes.filter((item) => item.folderPath !== target).map((item) => item.note!);
  return moving.length === 0 ? { kind: "nothing" } : { kind: "moveNotes", notes: moving };
}

// A typed note file name: trimmed, with ".md" added unless it ends with it in
// any case; null when nothing was typed.
export function noteFileName(typed: string): string | null {
  const name = typed.trim();
  if (name === "") return null;
  return /\.md$/i.test(name) ? name : `${name}.md`;
}

export function withoutMd(name: string): string {
  return /\.md$/i.test(name) ? name.slice(0, -3) : name;
}

// The folder path a folder rename or move turns `path` into.
export function relocated(path: string, oldPath: string, newPath: string): string {
  return isWithin(path, oldPath) ? newPath + path.slice(oldPath.length) : path;
}

// Keeps a context menu of the given size inside the window with an 8 px margin.
export function menuPosition(x: number, y: number, width: number, height: number, viewportWidth: number, viewportHeight: number) {
  const margin = 8;
  const w = Math.min(width, 220, viewportWidth - 2 * margin);
  const h = Math.min(height, viewportHeight - 2 * margin);
  return {
    left: Math.max(margin, Math.min(x, viewportWidth - margin - w)),
    top: Math.max(margin, Math.min(y, viewportHeight - margin - h)),
    maxWidth: w,
    maxHeight: viewportHeight - 2 * margin,
  };
}
