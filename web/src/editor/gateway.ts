import { invoke } from "../ipc/invoke";
import type { RecallOperation } from "./recall/gateway";
import { saveRoute, SaveRouteError, type EditorDocument, type SaveReason, type SaveRoute } from "./document";
import type { NoteSummary } from "./tabs";

export interface EditorGateway {
  // Resolves with the saved document's source id.
  save(document: EditorDocument, reason: SaveReason): Promise<string>;
  // Asks "evaluate_resurface"; the command client when absent.
  recall?: RecallOperation;
}

// The save commands of the window shell.
export const shellGateway: EditorGateway = {
  async save(document, reason) {
    let route;
    try {
      route = saveRoute(document, reason);
    } catch (error) {
      throw routeError(error);
    }
    const reply = await invoke<unknown>(route.command, route.args);
    return typeof reply === "string" ? reply : "";
  },
};

export function defaultGateway(): EditorGateway {
  return shellGateway;
}

export function routeError(error: unknown): unknown {
  return error instanceof SaveRouteError ? error.message : error;
}

// Sends a save the caller routed itself; resolves with the command's reply.
export async function sendSave(route: SaveRoute): Promise<unknown> {
  return invoke(route.command, route.args);
}

export async function deleteNote(sourceId: string): Promise<void> {
  await invoke("delete_note", { request: { sourceId } });
}

export interface NoteListItem {
  sourceId: string;
  filePath?: string;
}

// The workspace's notes as the links see them: those with a source id.
export async function listNotes(): Promise<NoteListItem[]> {
  const reply = await invoke<unknown>("list_notes", {});
  const items = Array.isArray(reply) ? reply : Array.isArray((reply as { notes?: unknown })?.notes) ? (reply as { notes: unknown[] }).notes : [];
  return items.filter((item): item is NoteListItem => typeof (item as NoteListItem)?.sourceId === "string");
}

export async function fetchNote(sourceId: string): Promise<NoteSummary> {
  const note = await invoke<NoteSummary>("fetch_note_by_source_id", { sourceId });
  if (note === null || typeof note !== "object" || typeof note.sourceId !== "string") throw new Error("malformed note");
  return note;
}

export async function loadWorkspaceSchema(): Promise<{ body?: string; title?: string } | null> {
  return invoke<{ body?: string; title?: string }>("load_workspace_schema", {});
}

export function loadLocalImage(path: string): Promise<string> {
  return invoke<string>("load_local_image_data_url", { path });
}

export function loadRemoteImage(url: string): Promise<string> {
  return invoke<string>("load_remote_image_data_url", { url });
}

export function playSystemSound(sound: string): Promise<unknown> {
  return invoke("play_system_sound", { sound });
}
