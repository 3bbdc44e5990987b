import { invoke } from "../ipc/invoke";
import { isInShell } from "../ipc/shell";
import type { RecallOperation } from "./recall/recallClient";
import { saveRoute, SaveRouteError, type EditorDocument, type SaveReason } from "./document";

export interface EditorGateway {
  // Resolves with the saved document's source id.
  save(document: EditorDocument, reason: SaveReason): Promise<string>;
  // Asks "evaluate_resurface"; the command client (or its local imitation) when absent.
  recall?: RecallOperation;
}

export const LOCAL_PLACEHOLDER_ID = "local-journal-entry";
const LOCAL_DELAY_MS = 140;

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

// Outside the window shell: a journal save answers a fixed id, other saves
// are not supported there.
export const localGateway: EditorGateway = {
  save(document, reason) {
    return new Promise((resolve, reject) => {
      let route;
      try {
        route = saveRoute(document, reason);
      } catch (error) {
        reject(error instanceof SaveRouteError ? error.message : error);
        return;
      }
      setTimeout(() => {
        if (route.command === "save_journal_entry") resolve(LOCAL_PLACEHOLDER_ID);
        else if (route.command === "save_workspace_schema") reject("unsupported.workspace_schema_editor_save");
        else reject(route.command === "save_imported_file_note" ? "unsupported.imported_file_editor_save" : "unsupported.web_snapshot_editor_save");
      }, LOCAL_DELAY_MS);
    });
  },
};

export function defaultGateway(): EditorGateway {
  return isInShell() ? shellGateway : localGateway;
}

export function routeError(error: unknown): unknown {
  return error instanceof SaveRouteError ? error.message : error;
}
