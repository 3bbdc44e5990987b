// The backend commands of the first-launch flow and the updater.
import { Channel } from "../ipc/channel";
import { invoke } from "../ipc/invoke";
import { asRecord } from "../ipc/read";

export function checkForUpdate(): Promise<unknown> {
  return invoke("plugin:updater|check");
}

// Downloads the update the handle names, reporting progress on a channel of
// its own; answers the handle of the downloaded bytes.
export async function downloadUpdate<Event>(handle: unknown, onEvent: (event: Event) => void): Promise<unknown> {
  const channel = new Channel<Event>(onEvent);
  try {
    return asRecord(await invoke("plugin:updater|download", { rid: handle, onEvent: channel }))?.bytesRid;
  } finally {
    channel.close();
  }
}

export async function installUpdate(handle: unknown, bytes: unknown): Promise<void> {
  await invoke("plugin:updater|install", { rid: handle, bytesRid: bytes });
}

export function workspaceRootImportCandidates(): Promise<unknown> {
  return invoke("workspace_root_import_candidates");
}

export function importWorkspaceRootCandidates(): Promise<unknown> {
  return invoke("import_workspace_root_markdown_candidates");
}
