// What other panels ask of the editor's tabs, and which note the editor shows.
// It is kept apart from the editor so that a panel can use it without loading
// the editor; requests made before the editor is shown wait for it.
import type { NoteSummary } from "./tabs";

export type EditorRequest =
  | { kind: "open"; sourceId: string; newTab: boolean }
  | { kind: "create"; folder: string; policy: "Normal" | "MemoOnly" }
  | { kind: "mutated"; summary: NoteSummary }
  // The sources were deleted, some of them perhaps with these folders; when
  // the active tab closes because of it, a fresh note for `freshFolder` opens.
  | { kind: "sourcesDeleted"; sourceIds: string[]; folders: string[]; freshFolder: string; freshPolicy: "Normal" | "MemoOnly" };

let handler: ((request: EditorRequest) => void) | null = null;
const waiting: EditorRequest[] = [];

export function requestEditor(request: EditorRequest): void {
  if (handler !== null) handler(request);
  else waiting.push(request);
}

// The editor takes the requests while it is shown.
export function attachEditorRequests(take: (request: EditorRequest) => void): () => void {
  handler = take;
  for (const request of waiting.splice(0)) take(request);
  return () => {
    if (handler === take) handler = null;
  };
}

export interface ActiveNote {
  sourceId: string | null;
  folderPath: string;
}

let active: ActiveNote = { sourceId: null, folderPath: "notes" };
const listeners = new Set<() => void>();

export function publishActiveNote(next: ActiveNote): void {
  if (next.sourceId === active.sourceId && next.folderPath === active.folderPath) return;
  active = next;
  for (const listener of listeners) listener();
}

export function subscribeActiveNote(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export const activeNote = (): ActiveNote => active;
