// The open editor tabs, kept outside the screen: leaving the editor for
// another screen and coming back keeps every open document as it was. Other
// parts of the interface (the notes sidebar) report note changes here.
import { errorText } from "../ipc/errors";
import { listen } from "../ipc/events";
import { isInShell } from "../ipc/shell";
import { sameNoteText } from "./document";
import { fetchNote, loadWorkspaceSchema } from "./gateway";
import * as tabs from "./tabs";
import { FRONTMATTER_UNSUPPORTED } from "../notes/frontmatterProblem";
import { describeNoteFrontmatter } from "../notes/gateway";
import { NOTES_CHANGED_EVENT } from "../notes/model";

let model: tabs.TabModel = tabs.initialTabModel();
const listeners = new Set<() => void>();

export function getModel(): tabs.TabModel {
  return model;
}

// Why the model last changed, for listeners that treat the tabs restored at
// start apart from a tab the user chose.
export type TabChangeCause = "user" | "restore";
let cause: TabChangeCause = "user";

export function lastChangeCause(): TabChangeCause {
  return cause;
}

export function setModel(change: (current: tabs.TabModel) => tabs.TabModel, why: TabChangeCause = "user"): void {
  const next = change(model);
  if (next === model) return;
  model = next;
  cause = why;
  try {
    for (const listener of listeners) listener();
  } finally {
    cause = "user";
  }
}

// A tab the keyboard or the capture menu just made the shown one takes the
// focus into its editor once that is drawn, so what is typed next lands there.
let editorFocusWanted = false;

export function wantEditorFocus(wanted = true): void {
  editorFocusWanted = wanted;
}

export function takeEditorFocusRequest(): boolean {
  const wanted = editorFocusWanted;
  editorFocusWanted = false;
  return wanted;
}

export function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

// A note renamed, moved or given another policy elsewhere: its open tab follows.
export function noteMutated(summary: tabs.NoteSummary): void {
  setModel((m) => tabs.applyNoteMutation(m, summary));
}

// Notes deleted elsewhere (alone, in a selection or with their folder): their
// saved tabs close, and a tab with unsaved text is detached from the deleted
// source, so no save ever goes to it; the user may save the text as a new note.
export function notesDeleted(sourceIds: readonly string[]): void {
  setModel((m) => tabs.detachDeletedNotes(m, sourceIds));
}

// Notes this program is deleting now. Their tabs save nothing meanwhile: the
// deletion is what the user asked for, and a save written just before it
// would turn unsaved text into a saved tab that the deletion then closes,
// instead of the detached draft that keeps the text.
let deleting: ReadonlySet<string> = new Set();
const deletingListeners = new Set<() => void>();

export function getDeletingNotes(): ReadonlySet<string> {
  return deleting;
}

export function subscribeDeletingNotes(listener: () => void): () => void {
  deletingListeners.add(listener);
  return () => {
    deletingListeners.delete(listener);
  };
}

function setDeleting(next: ReadonlySet<string>): void {
  deleting = next;
  for (const listener of deletingListeners) listener();
}

export function noteDeletionStarting(sourceIds: readonly string[]): void {
  if (sourceIds.length > 0) setDeleting(new Set([...deleting, ...sourceIds]));
}

export function noteDeletionEnded(sourceIds: readonly string[]): void {
  if (sourceIds.some((id) => deleting.has(id))) setDeleting(new Set([...deleting].filter((id) => !sourceIds.includes(id))));
}

// Another program changed or removed notes (the backend's change watcher
// says which paths): each open tab of such a note reads its file again. A
// path no open tab has may be a note renamed outside, so then every open note
// is looked at.
export { NOTES_CHANGED_EVENT };

export function readNotesChanged(payload: unknown): string[] | null {
  const record = payload as { changedPaths?: unknown; removedPaths?: unknown } | null;
  const paths = [record?.changedPaths, record?.removedPaths];
  if (!paths.every((list) => Array.isArray(list) && list.every((p) => typeof p === "string"))) return null;
  return paths.flat() as string[];
}

// Reads an open note's file again and hands the tab what it holds; a note
// that can no longer be read was deleted or moved away outside: its tab keeps
// the text, detached, and says so.
// The text each note's save is writing now: read back before the save reports
// back, it is this program's own and no outside edit.
const savingTexts = new Map<string, string>();

export function noteSaveStarting(sourceId: string, text: string): void {
  savingTexts.set(sourceId, text);
}

export function noteSaveEnded(sourceId: string): void {
  savingTexts.delete(sourceId);
}

export async function refreshNoteFromDisk(sourceId: string, named = true): Promise<tabs.NoteSummary | null> {
  try {
    const note = await fetchNote(sourceId);
    const saving = savingTexts.get(sourceId);
    if (saving !== undefined && sameNoteText(saving, tabs.loadedNoteState(note).draft.text)) return note;
    setModel((m) => tabs.applyOutsideVersion(m, note));
    return note;
  } catch (error) {
    if (!named) return null;
    // Written over with front matter that is not read, or none: the file is
    // still there and is no note now; the tab says so and saves nothing.
    const problem = errorText(error, "") === FRONTMATTER_UNSUPPORTED ? await describeNoteFrontmatter(sourceId).catch(() => null) : null;
    if (problem !== null) setModel((m) => tabs.markUnreadable(m, sourceId, problem));
    else setModel((m) => tabs.detachDeletedNotes(m, [sourceId], true));
    return null;
  }
}

let following = false;

export function followOutsideChanges(): void {
  if (following || !isInShell()) return;
  following = true;
  void listen(NOTES_CHANGED_EVENT, ({ payload }) => {
    const paths = readNotesChanged(payload);
    if (paths === null) {
      console.error("[editor] notes changed event payload is invalid");
      return;
    }
    const open = model.order.filter((key) => key.startsWith("note:"));
    const pathOf = (key: string) => model.states[key]?.draft.filePath;
    const everyOpen = paths.some((path) => !open.some((key) => pathOf(key) === path));
    for (const key of open) {
      const named = paths.includes(pathOf(key) ?? "");
      if (everyOpen || named) void refreshNoteFromDisk(key.slice(5), named);
    }
  });
}

// The remembered tabs of a data directory are read once per page: the editor
// screen mounts again whenever it is shown. Until the read is over nothing is
// written back, so a slow restore is never overwritten by the starting tab.
const restores = new Map<string, "running" | "done">();

export function claimRestore(storageKey: string): boolean {
  if (restores.has(storageKey)) return false;
  restores.set(storageKey, "running");
  return true;
}

export function finishRestore(storageKey: string): void {
  restores.set(storageKey, "done");
}

export function restoreFinished(storageKey: string): boolean {
  return restores.get(storageKey) === "done";
}

export async function loadTab(stored: tabs.StoredTab): Promise<{ key: string; state: tabs.TabState }> {
  if (stored.kind === "workspaceSchema") {
    const schema = await loadWorkspaceSchema();
    return { key: tabs.SCHEMA_TAB_KEY, state: tabs.schemaState(schema ?? {}) };
  }
  const note = await fetchNote(stored.sourceId);
  return { key: tabs.noteKey(note.sourceId), state: tabs.loadedNoteState(note) };
}

let latestOpen = 0;

// Opens a note in the editor's tabs (the notes sidebar, an internal link, a
// wiki page's evidence): an open tab is shown, else the note is loaded; only
// the newest of several opens counts. Answers the state shown, or null for an
// open overtaken by a newer one; a failed load rejects and changes nothing.
export async function openNoteTab(sourceId: string, newTab: boolean): Promise<tabs.TabState | null> {
  const key = tabs.noteKey(sourceId);
  const existing = model.states[key];
  if (existing !== undefined) {
    setModel((m) => tabs.placeTab(m, key, existing, newTab));
    return existing;
  }
  const request = ++latestOpen;
  const note = await fetchNote(sourceId).catch((error: unknown) => {
    if (request === latestOpen) throw error;
    return null;
  });
  if (note === null || request !== latestOpen) return null;
  const state = tabs.loadedNoteState(note);
  setModel((m) => tabs.placeTab(m, key, state, newTab));
  return state;
}

// Opens the workspace's SCHEMA.md (from the settings screen), always freshly
// loaded. Answers false outside the window shell; rejects when the load fails.
export async function openWorkspaceSchemaTab(): Promise<boolean> {
  if (!isInShell()) return false;
  const { key, state } = await loadTab({ kind: "workspaceSchema" });
  setModel((m) => tabs.placeTab(m, key, state, false));
  return true;
}
