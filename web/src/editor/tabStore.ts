// The open editor tabs, kept outside the screen: leaving the editor for
// another screen and coming back keeps every open document as it was. Other
// parts of the interface (the notes sidebar) report note changes here.
import * as tabs from "./tabs";

let model: tabs.TabModel = tabs.initialTabModel();
const listeners = new Set<() => void>();

export function getModel(): tabs.TabModel {
  return model;
}

export function setModel(change: (current: tabs.TabModel) => tabs.TabModel): void {
  const next = change(model);
  if (next === model) return;
  model = next;
  for (const listener of listeners) listener();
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
