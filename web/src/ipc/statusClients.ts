import { isLocale, type Locale } from "../i18n/catalog";
import { isSettingsCommandAbsent } from "./errors";
import { invoke } from "./invoke";
import { asRecord, field, nonEmptyText } from "./read";
import {
  readDreamStatus,
  readExtractionEnqueueReply,
  readGitSyncStatus,
  readProviderProbe,
  type DreamStatus,
  type ExtractionEnqueueReply,
  type GitSyncStatus,
  type ProviderProbe,
} from "./records";
import type { LlmMode } from "./storage";

// The clients of the shell's own commands: the dream and git sync statuses,
// the provider probe, the extraction trigger and the git sync requests.

export async function fetchDreamStatus(): Promise<DreamStatus> {
  const status = readDreamStatus(await invoke("dream_status"));
  if (status === undefined) throw new Error("dream_status returned an invalid payload");
  return status;
}

export async function fetchGitSyncStatus(): Promise<GitSyncStatus> {
  const status = readGitSyncStatus(await invoke("git_sync_status"));
  if (status === undefined) throw new Error("git_sync_status returned an invalid payload");
  return status;
}

export async function triggerGitSyncAfterSave(): Promise<void> {
  await invoke("trigger_git_sync_after_save");
}

export async function triggerGitSyncManual(): Promise<void> {
  await invoke("trigger_git_sync_manual");
}

export async function requestSourceScopedExtraction(sourceId: string, trigger: string): Promise<ExtractionEnqueueReply> {
  return readExtractionEnqueueReply(await invoke("trigger_source_scoped_concept_extraction", { request: { sourceId, trigger } }));
}

// The few settings the probe needs, read from the settings reply.
export interface ProbeSettings {
  locale: Locale | undefined;
  claudeCodeCliExecutablePath: string | null;
  codexCliExecutablePath: string | null;
}

export function readProbeSettings(reply: unknown): ProbeSettings {
  const record = asRecord(reply);
  if (record === undefined) throw new Error("load_settings returned an invalid payload");
  const locale = field(record, "locale");
  const path = (key: string) => nonEmptyText(field(record, key))?.trim() ?? null;
  return {
    locale: isLocale(locale) ? locale : undefined,
    claudeCodeCliExecutablePath: path("claudeCodeCliExecutablePath"),
    codexCliExecutablePath: path("codexCliExecutablePath"),
  };
}

async function loadSettingsQuickly(): Promise<unknown> {
  try {
    return await invoke("load_settings_fast");
  } catch (error) {
    if (!isSettingsCommandAbsent(error)) throw error;
    return invoke("load_settings");
  }
}

// One run of the provider probe: the settings, the secret flags and the probe
// itself. The stored locale comes back too, so the shell can adopt it.
export async function runProviderProbe(llmMode: LlmMode, onStoredLocale: (locale: Locale) => void): Promise<ProviderProbe> {
  const settings = readProbeSettings(await loadSettingsQuickly());
  if (settings.locale !== undefined) onStoredLocale(settings.locale);
  // The probe checks credentials itself; the flags only matter to the
  // settings screen, so a keychain that cannot be reached does not make the
  // provider look unusable.
  await invoke("load_settings_secret_status").catch(() => undefined);
  const probe = readProviderProbe(
    await invoke("probe_llm_provider_status", {
      llmMode,
      claudeCodeCliExecutablePath: settings.claudeCodeCliExecutablePath,
      codexCliExecutablePath: settings.codexCliExecutablePath,
    }),
  );
  if (probe === undefined) throw new Error("probe_llm_provider_status returned an invalid payload");
  return probe;
}

// The workspace behind the window, as "filesystem_foundation_status" answers.
export function fetchFoundationStatus(): Promise<{ rootPath?: unknown } | null> {
  return invoke<{ rootPath?: unknown } | null>("filesystem_foundation_status");
}
