// The notes commands the sidebar sends. Outside the window shell a small
// in-memory workspace answers them, so the panel can be shown in a browser.
import { NOTES_CHANGED_EVENT } from "../editor/tabStore";
import { listen } from "../ipc/events";
import { invoke } from "../ipc/invoke";
import { isInShell } from "../ipc/shell";
import { fileName, isWithin, parentOf, readNotes, readTree, relocated, ROOT, type FolderNode, type NoteSummary, type NotesTree } from "./model";

export interface NotesGateway {
  listTree(): Promise<NotesTree>;
  // Every note, or with a folder only the notes below it (in subfolders too);
  // a limit keeps the newest that many.
  listNotes(options?: { folderPath?: string; limit?: number }): Promise<NoteSummary[]>;
  // The ids of the notes whose front matter is not read as it stands.
  listUnreadable(): Promise<string[]>;
  createFolder(name: string, parentPath: string): Promise<void>;
  renameFolder(oldPath: string, newName: string): Promise<{ oldPath: string; newPath: string }>;
  moveFolder(oldPath: string, newParentPath: string): Promise<{ oldPath: string; newPath: string; changedNotes: { oldPath: string; newPath: string }[] }>;
  deleteFolder(path: string): Promise<void>;
  setFolderMemoOnly(path: string): Promise<void>;
  clearFolderPolicy(path: string): Promise<void>;
  renameNote(sourceId: string, newName: string): Promise<{ newPath: string }>;
  moveNote(sourceId: string, newFolder: string): Promise<{ newPath: string }>;
  duplicateNote(sourceId: string, newName: string): Promise<{ sourceId: string; newPath: string }>;
  deleteNote(sourceId: string): Promise<void>;
  // Calls back whenever another program added, changed or removed notes (the
  // backend's change watcher, after its batching delay); answers the way to stop.
  followOutsideChanges(onChange: () => void): () => void;
}

function field(reply: unknown, name: string): string {
  const value = (reply as Record<string, unknown> | null)?.[name];
  return typeof value === "string" ? value : "";
}

export const shellNotesGateway: NotesGateway = {
  listTree: async () => readTree(await invoke("list_notes_tree")),
  listNotes: async (options = {}) =>
    readNotes(await invoke("list_notes", { query: { filterType: "all", folderPath: options.folderPath ?? ROOT, limit: options.limit ?? null } })),
  listUnreadable: async () => {
    const reply = await invoke<unknown>("list_unreadable_notes", {});
    if (!Array.isArray(reply) || !reply.every((id) => typeof id === "string")) throw new Error("list_unreadable_notes returned an invalid response");
    return reply as string[];
  },
  createFolder: async (name, parentPath) => void (await invoke("create_folder", { request: { name, parentPath } })),
  renameFolder: async (oldPath, newName) => {
    const reply = await invoke("rename_folder", { request: { oldPath, newName } });
    return { oldPath: field(reply, "oldPath") || oldPath, newPath: field(reply, "newPath") };
  },
  moveFolder: async (oldPath, newParentPath) => {
    const reply = await invoke<{ changedNotes?: unknown }>("move_folder", { request: { oldPath, newParentPath } });
    const changed = Array.isArray(reply?.changedNotes) ? reply.changedNotes : [];
    return {
      oldPath: field(reply, "oldPath") || oldPath,
      newPath: field(reply, "newPath"),
      changedNotes: changed.map((c) => ({ oldPath: field(c, "oldPath"), newPath: field(c, "newPath") })),
    };
  },
  deleteFolder: async (path) => void (await invoke("delete_folder", { request: { path } })),
  setFolderMemoOnly: async (path) => void (await invoke("set_note_folder_policy", { request: { path, policy: "memo_only" } })),
  clearFolderPolicy: async (path) => void (await invoke("clear_note_folder_policy", { request: { path } })),
  renameNote: async (sourceId, newName) => ({ newPath: field(await invoke("rename_note", { request: { sourceId, newName } }), "newPath") }),
  moveNote: async (sourceId, newFolder) => ({ newPath: field(await invoke("move_note", { request: { sourceId, newFolder } }), "newPath") }),
  duplicateNote: async (sourceId, newName) => {
    const reply = await invoke("duplicate_note", { request: { sourceId, newName } });
    return { sourceId: field(reply, "sourceId"), newPath: field(reply, "newPath") };
  },
  deleteNote: async (sourceId) => void (await invoke("delete_note", { request: { sourceId } })),
  followOutsideChanges: (onChange) => {
    let stop: (() => void) | null = null;
    let stopped = false;
    void listen(NOTES_CHANGED_EVENT, () => onChange()).then((unsubscribe) => {
      if (stopped) unsubscribe();
      else stop = unsubscribe;
    });
    return () => {
      stopped = true;
      stop?.();
    };
  },
};

const INVALID = "validation.request.invalid";

function summary(sourceId: string, filePath: string): NoteSummary {
  return {
    sourceId,
    sourceType: "JournalEntry",
    pipelinePolicyState: "Inherit",
    pipelinePolicy: "Normal",
    title: fileName(filePath).replace(/\.md$/i, ""),
    filePath,
    folderPath: parentOf(filePath),
    charCount: 0,
    updatedAt: new Date(0).toISOString(),
  };
}

// Four folders and three notes held in memory, changed as the commands say.
export function memoryNotesGateway(): NotesGateway {
  let folders = ["notes/inbox", "notes/projects", "notes/projects/alpha", "notes/archive"];
  const policies = new Map<string, "MemoOnly">();
  let notes = [summary("local-1", "notes/inbox/ideas.md"), summary("local-2", "notes/projects/alpha/plan.md"), summary("local-3", "notes/welcome.md")];
  let counter = notes.length;
  const settle = <T>(work: () => T) =>
    new Promise<T>((resolve, reject) =>
      setTimeout(() => {
        try {
          resolve(work());
        } catch (error) {
          reject(error);
        }
      }, 20),
    );
  const folderExists = (path: string) => path === ROOT || folders.includes(path);
  const validName = (name: string) => name.trim() !== "" && !/[/\\]/.test(name) && name !== "." && name !== "..";
  const note = (id: string) => {
    const found = notes.find((n) => n.sourceId === id);
    if (found === undefined) throw "note not found";
    return found;
  };
  const tree = (): NotesTree => {
    const build = (parent: string): FolderNode[] =>
      folders
        .filter((path) => parentOf(path) === parent)
        .sort()
        .map((path) => ({ path, name: fileName(path), folderPolicy: policies.get(path) ?? null, children: build(path), deeperThanShown: false }));
    return { rootPath: ROOT, folders: build(ROOT) };
  };
  const relocate = (oldPath: string, newPath: string) => {
    folders = folders.map((path) => relocated(path, oldPath, newPath));
    const changed: { oldPath: string; newPath: string }[] = [];
    notes = notes.map((n) => {
      if (!isWithin(n.folderPath, oldPath)) return n;
      const moved = relocated(n.filePath, oldPath, newPath);
      changed.push({ oldPath: n.filePath, newPath: moved });
      return { ...n, filePath: moved, folderPath: parentOf(moved) };
    });
    return changed;
  };
  return {
    listTree: () => settle(tree),
    listNotes: (options = {}) =>
      settle(() =>
        notes
          .filter((n) => isWithin(n.folderPath, options.folderPath ?? ROOT))
          .slice(0, options.limit)
          .map((n) => ({ ...n })),
      ),
    listUnreadable: () => settle(() => []),
    createFolder: (name, parentPath) =>
      settle(() => {
        const path = `${parentPath}/${name.trim()}`;
        if (!validName(name) || !folderExists(parentPath) || folderExists(path)) throw INVALID;
        folders.push(path);
      }),
    renameFolder: (oldPath, newName) =>
      settle(() => {
        const newPath = `${parentOf(oldPath)}/${newName.trim()}`;
        if (!validName(newName) || oldPath === ROOT || !folderExists(oldPath) || folderExists(newPath)) throw INVALID;
        relocate(oldPath, newPath);
        return { oldPath, newPath };
      }),
    moveFolder: (oldPath, newParentPath) =>
      settle(() => {
        const newPath = `${newParentPath}/${fileName(oldPath)}`;
        if (oldPath === ROOT || !folderExists(oldPath) || !folderExists(newParentPath) || isWithin(newParentPath, oldPath) || folderExists(newPath))
          throw INVALID;
        return { oldPath, newPath, changedNotes: relocate(oldPath, newPath) };
      }),
    deleteFolder: (path) =>
      settle(() => {
        if (path === ROOT || !folderExists(path)) throw INVALID;
        folders = folders.filter((f) => !isWithin(f, path));
        notes = notes.filter((n) => !isWithin(n.folderPath, path));
      }),
    setFolderMemoOnly: (path) => settle(() => void policies.set(path, "MemoOnly")),
    clearFolderPolicy: (path) => settle(() => void policies.delete(path)),
    renameNote: (sourceId, newName) =>
      settle(() => {
        const n = note(sourceId);
        const newPath = `${n.folderPath}/${newName}`;
        if (notes.some((other) => other.filePath === newPath)) throw INVALID;
        notes = notes.map((o) => (o === n ? { ...o, filePath: newPath, title: newName.replace(/\.md$/i, "") } : o));
        return { newPath };
      }),
    moveNote: (sourceId, newFolder) =>
      settle(() => {
        const n = note(sourceId);
        const newPath = `${newFolder}/${fileName(n.filePath)}`;
        if (!folderExists(newFolder) || notes.some((other) => other.filePath === newPath)) throw INVALID;
        notes = notes.map((o) => (o === n ? { ...o, filePath: newPath, folderPath: newFolder } : o));
        return { newPath };
      }),
    duplicateNote: (sourceId, newName) =>
      settle(() => {
        const n = note(sourceId);
        const newPath = `${n.folderPath}/${newName}`;
        if (notes.some((other) => other.filePath === newPath)) throw INVALID;
        const copy = { ...summary(`local-${++counter}`, newPath) };
        notes = [...notes, copy];
        return { sourceId: copy.sourceId, newPath };
      }),
    deleteNote: (sourceId) =>
      settle(() => {
        note(sourceId);
        notes = notes.filter((n) => n.sourceId !== sourceId);
      }),
    followOutsideChanges: () => () => {},
  };
}

export function defaultNotesGateway(): NotesGateway {
  return isInShell() ? shellNotesGateway : memoryNotesGateway();
}
