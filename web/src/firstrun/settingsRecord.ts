import { invoke } from "../ipc/invoke";
import { isInShell } from "../ipc/shell";
import { DEFAULT_SHELL_PREFERENCES, readStoredJson, STORAGE_KEYS, writeStored } from "../ipc/storage";

// The backend settings record for the setup completion; outside the window
// shell it is the one kept under the settings stub key.
export function loadSettingsRecord(): Promise<unknown> {
  if (isInShell()) return invoke("load_settings");
  const stored = readStoredJson(STORAGE_KEYS.settingsStub);
  return Promise.resolve(
    stored ?? { llmMode: DEFAULT_SHELL_PREFERENCES.llmMode, locale: DEFAULT_SHELL_PREFERENCES.locale, dataRoot: DEFAULT_SHELL_PREFERENCES.dataDirectory },
  );
}

export function saveSettingsRecord(settings: Record<string, unknown>): Promise<unknown> {
  if (isInShell()) return invoke("save_settings", { settings });
  writeStored(STORAGE_KEYS.settingsStub, JSON.stringify(settings));
  return Promise.resolve(null);
}
