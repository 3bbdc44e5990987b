import { invoke } from "../ipc/invoke";
import { isInShell } from "../ipc/shell";
import { isCommandAbsent, isSettingsCommandAbsent } from "../ipc/errors";
import { asRecord } from "../ipc/read";
import { readProviderProbe, type ProviderProbe } from "../ipc/records";
import { readStoredJson, STORAGE_KEYS, writeStored, type LlmMode } from "../ipc/storage";
import { recordAfterSave } from "./form";
import { readModelOptions, type ModelOptions } from "./providerForm";
import { readWhisperModel, readWhisperModelList, type WhisperModel } from "./whisperModels";
import { lastPathComponent, readRegistrySnapshot, readSwitchResult, type RegistrySnapshot } from "./workspaces";
import { DEFAULT_GIT_SYNC, readKeyFlags, readSettingsRecord, type KeyFlags, type SettingsPayload, type SettingsRecord } from "./record";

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

// Outside the window shell (a plain browser, the component tests) the
// settings live in browser storage. Only the three "configured" flags are
// kept for the keys: a key itself is never written there.
export const STUB_DEFAULTS: SettingsRecord = {
  llmMode: "claude-cli",
  locale: "en",
  whisperTranscriptionLanguage: "auto",
  transcriptionProvider: "openai-whisper-api",
  localWhisperModelPath: null,
  claudeCodeCliExecutablePath: null,
  codexCliExecutablePath: null,
  dataRoot: "~/Documents/quorvellin/",
  conversationModel: { kind: "providerDefault" },
  backgroundModel: { kind: "providerDefault" },
  webSummaryModel: { kind: "providerDefault" },
  conversationEffort: { kind: "providerDefault" },
  backgroundEffort: { kind: "providerDefault" },
  webSummaryEffort: { kind: "providerDefault" },
  coreBudgetTokens: 2000,
  actrDecay: 0.5,
  retrievalWeight: 0.6,
  storageWeight: 0.4,
  incrementalIngestThreshold: 20,
  dreamSchedule: "0 3 * * *",
  dupeFilter: { topK: 200, weights: { name: 0.7, tags: 0.3 } },
  autoMerge: { threshold: 0.75 },
  gitSync: { ...DEFAULT_GIT_SYNC },
  claudeApiKeyConfigured: false,
  openaiApiKeyConfigured: false,
  whisperApiKeyConfigured: false,
};

function stubRecord(): SettingsRecord {
  return readSettingsRecord(readStoredJson(STORAGE_KEYS.settingsStub)) ?? STUB_DEFAULTS;
}

export const stubSave = recordAfterSave;

function readRecordOrFail(reply: unknown, command: string): SettingsRecord {
  const record = readSettingsRecord(reply);
  if (record === undefined) throw new Error(`${command} returned an invalid settings payload`);
  return record;
}

export async function loadSettings(): Promise<SettingsRecord> {
  if (!isInShell()) return stubRecord();
  return readRecordOrFail(await call("load_settings"), "load_settings");
}

export async function loadSettingsFast(): Promise<SettingsRecord> {
  if (!isInShell()) return stubRecord();
  try {
    return readRecordOrFail(await invoke("load_settings_fast"), "load_settings_fast");
  } catch (error) {
    if (isSettingsCommandAbsent(error)) return loadSettings();
    throw error;
  }
}

export async function loadSecretStatus(): Promise<KeyFlags> {
  if (!isInShell()) return readKeyFlags(stubRecord() as unknown as Record<string, unknown>);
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
  if (!isInShell()) {
    writeStored(STORAGE_KEYS.settingsStub, JSON.stringify(stubSave(payload, stubRecord())));
    return;
  }
  await call("save_settings", { settings: payload });
}

export async function probeProvider(args: {
  llmMode: LlmMode;
  claudeCodeCliExecutablePath: string | null;
  codexCliExecutablePath: string | null;
}): Promise<ProviderProbe> {
  if (!isInShell()) {
    return { provider: args.llmMode, state: "ready", detail: "", checkedAt: new Date().toISOString() };
  }
  const probe = readProviderProbe(await call("probe_llm_provider_status", args));
  if (probe === undefined) throw new Error("probe_llm_provider_status returned an invalid provider status payload");
  return probe;
}

export async function listModelOptions(llmMode: LlmMode): Promise<ModelOptions> {
  if (!isInShell()) throw unavailable("list_llm_model_options");
  return readModelOptions(await call("list_llm_model_options", { llmMode }));
}

// Requests a push after a save; its failure is none of the screen's business.
export function triggerGitSyncAfterSave(): void {
  if (isInShell()) invoke("trigger_git_sync_after_save").catch(() => undefined);
}

export async function listWhisperModels(): Promise<WhisperModel[]> {
  if (!isInShell()) return [];
  return readWhisperModelList(await call("list_local_whisper_models"));
}

export async function downloadWhisperModel(modelId: string): Promise<WhisperModel> {
  if (!isInShell()) throw unavailable("download_local_whisper_model");
  const model = readWhisperModel(await call("download_local_whisper_model", { modelId }));
  if (model === undefined) throw new Error("download_local_whisper_model returned an invalid model payload");
  return model;
}

// Outside the window shell, or where the registry commands are missing, a
// registry in browser storage answers.
function stubSnapshot(): RegistrySnapshot {
  try {
    return readRegistrySnapshot(readStoredJson(STORAGE_KEYS.workspaceRegistryStub), "stub");
  } catch {
    return { activeRoot: null, workspaces: [] };
  }
}

function storeStub(snapshot: RegistrySnapshot): RegistrySnapshot {
  writeStored(STORAGE_KEYS.workspaceRegistryStub, JSON.stringify({ activeWorkspaceRoot: snapshot.activeRoot, workspaces: snapshot.workspaces }));
  return snapshot;
}

function stubAnswer(command: string, rootPath: string | undefined): unknown {
  const snapshot = stubSnapshot();
  const others = snapshot.workspaces.filter((entry) => entry.rootPath !== rootPath);
  switch (command) {
    case "open_workspace":
      return storeStub({
        ...snapshot,
        workspaces: [
          ...others,
          { rootPath: rootPath ?? "", name: lastPathComponent(rootPath ?? ""), lastOpenedAt: null, isActive: false, status: "available" },
        ],
      });
    case "remove_workspace_from_registry":
    case "delete_workspace":
      return storeStub({ ...snapshot, workspaces: others });
    case "switch_workspace":
      return { activeWorkspaceRoot: snapshot.activeRoot, error: "switching workspaces needs the window shell", restartRequired: false };
    default:
      return snapshot;
  }
}

async function registryCall(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
  const rootPath = typeof args.rootPath === "string" ? args.rootPath : undefined;
  if (!isInShell()) return stubAnswer(command, rootPath);
  try {
    return await invoke(command, args);
  } catch (error) {
    if (isCommandAbsent(error)) return stubAnswer(command, rootPath);
    throw error;
  }
}

export const registryClient = {
  list: async () => readRegistrySnapshot(await registryCall("list_workspaces"), "list_workspaces"),
  open: async (rootPath: string) => readRegistrySnapshot(await registryCall("open_workspace", { name: null, rootPath }), "open_workspace"),
  switchTo: async (rootPath: string) => readSwitchResult(await registryCall("switch_workspace", { rootPath })),
  remove: async (rootPath: string) =>
    readRegistrySnapshot(await registryCall("remove_workspace_from_registry", { rootPath }), "remove_workspace_from_registry"),
  delete: async (rootPath: string) => readRegistrySnapshot(await registryCall("delete_workspace", { rootPath }), "delete_workspace"),
};
