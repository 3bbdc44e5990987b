import { invoke } from "../ipc/invoke";
import { isSettingsCommandAbsent } from "../ipc/errors";
import { asRecord } from "../ipc/read";
import { readProviderProbe, type ProviderProbe } from "../ipc/records";
import type { LlmMode } from "../ipc/storage";
import { readModelOptions, type ModelOptions } from "./providerForm";
import { readWhisperModel, readWhisperModelList, type WhisperModel } from "./whisperModels";
import { readRegistrySnapshot, readSwitchResult } from "./workspaces";
import { readKeyFlags, readSettingsRecord, type KeyFlags, type SettingsPayload, type SettingsRecord } from "./record";

// The settings client: the screen's and the first-launch wizard's one way to
// the stored settings, the provider probe and the model catalogue.

function unavailable(command: string): Error {
  return new Error(`${command} is not available in the window shell's runtime`);
}

async function call<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return await invoke<T>(command, args);
  } catch (error) {
    if (isSettingsCommandAbsent(error)) throw unavailable(command);
    throw error;
  }
}

function readRecordOrFail(reply: unknown, command: string): SettingsRecord {
  const record = readSettingsRecord(reply);
  if (record === undefined) throw new Error(`${command} returned an invalid settings payload`);
  return record;
}

export async function loadSettings(): Promise<SettingsRecord> {
  return readRecordOrFail(await call("load_settings"), "load_settings");
}

export async function loadSettingsFast(): Promise<SettingsRecord> {
  try {
    return readRecordOrFail(await invoke("load_settings_fast"), "load_settings_fast");
  } catch (error) {
    if (isSettingsCommandAbsent(error)) return loadSettings();
    throw error;
  }
}

export async function loadSecretStatus(): Promise<KeyFlags> {
  try {
    const reply = asRecord(await invoke("load_settings_secret_status"));
    if (reply === undefined) throw new Error("load_settings_secret_status returned an invalid payload");
    return readKeyFlags(reply);
  } catch (error) {
    if (isSettingsCommandAbsent(error)) return readKeyFlags((await loadSettings()) as unknown as Record<string, unknown>);
    throw error;
  }
}

export async function saveSettings(payload: SettingsPayload): Promise<void> {
  await call("save_settings", { settings: payload });
}

export async function probeProvider(args: {
  llmMode: LlmMode;
  claudeCodeCliExecutablePath: string | null;
  codexCliExecutablePath: string | null;
}): Promise<ProviderProbe> {
  const probe = readProviderProbe(await call("probe_llm_provider_status", args));
  if (probe === undefined) throw new Error("probe_llm_provider_status returned an invalid provider status payload");
  return probe;
}

export async function listModelOptions(llmMode: LlmMode): Promise<ModelOptions> {
  return readModelOptions(await call("list_llm_model_options", { llmMode }));
}

// Requests a push after a save; its failure is none of the screen's business.
export function triggerGitSyncAfterSave(): void {
  invoke("trigger_git_sync_after_save").catch(() => undefined);
}

export async function listWhisperModels(): Promise<WhisperModel[]> {
  return readWhisperModelList(await call("list_local_whisper_models"));
}

export async function downloadWhisperModel(modelId: string): Promise<WhisperModel> {
  const model = readWhisperModel(await call("download_local_whisper_model", { modelId }));
  if (model === undefined) throw new Error("download_local_whisper_model returned an invalid model payload");
  return model;
}

function registryCall(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
  return invoke(command, args);
}

export const registryClient = {
  list: async () => readRegistrySnapshot(await registryCall("list_workspaces"), "list_workspaces"),
  open: async (rootPath: string) => readRegistrySnapshot(await registryCall("open_workspace", { name: null, rootPath }), "open_workspace"),
  switchTo: async (rootPath: string) => readSwitchResult(await registryCall("switch_workspace", { rootPath })),
  remove: async (rootPath: string) =>
    readRegistrySnapshot(await registryCall("remove_workspace_from_registry", { rootPath }), "remove_workspace_from_registry"),
  delete: async (rootPath: string) => readRegistrySnapshot(await registryCall("delete_workspace", { rootPath }), "delete_workspace"),
};
