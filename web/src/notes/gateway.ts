// The notes commands the sidebar sends. Outside the window shell a small
// in-memory workspace answers them, so the panel can be shown in a browser.
import { listen } from "../ipc/events";
import { invoke } from "../ipc/invoke";

// Settles once every backend call sent so far is answered.
export { callsAnswered } from "../ipc/invoke";
import { readFrontmatterProblem, type FrontmatterProblem } from "./frontmatterProblem";
import { NOTES_CHANGED_EVENT, readNotes, readTree, ROOT, type NoteSummary, type NotesTree } from "./model";

export interface NotesGateway {
  listTree(): Promise<NotesTree>;
  // Every note, or with a folder only the notes below it (in subfolders too,
  // unless folderOnly asks for the folder's own); a limit keeps the newest that many.
  listNotes(options?: { folderPath?: string; folderOnly?: boolean; limit?: number }): Promise<NoteSummary[]>;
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
    readNotes(
      await invoke("list_notes", {
        query: {
          filterType: "all",
          folderPath: options.folderPath ?? ROOT,
          ...(options.folderOnly === true ? { folderOnly: true } : {}),
          limit: options.limit ?? null,
        },
      }),
    ),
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

export function defaultNotesGateway(): NotesGateway {
  return shellNotesGateway;
}

// Where and what in a note's front matter the program does not read; null when nothing.
export async function describeNoteFrontmatter(sourceId: string): Promise<FrontmatterProblem | null> {
  return readFrontmatterProblem(await invoke("describe_note_frontmatter", { sourceId }));
}

// Makes the note's file, written over without front matter, that note again
// (the same id, so its tab and links stay); rejects with the error code.
export async function importNoteFileInPlace(sourceId: string): Promise<void> {
  const reply = await invoke<unknown>("import_note_file_in_place", { sourceId });
  if (reply !== sourceId) throw new Error("import_note_file_in_place returned an invalid response");
}
