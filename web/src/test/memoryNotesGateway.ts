// A notes gateway held in memory, for tests that need a sidebar over a small
// tree without a backend: four folders and three notes, changed as the
// commands say.
import type { NotesGateway } from "../notes/gateway";
import { fileName, isWithin, parentOf, relocated, ROOT, type FolderNode, type NoteSummary, type NotesTree } from "../notes/model";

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
