// Whether a recording can become text yet: the speech service needs its API
// key, the local transcriber a speech model. The screens that record ask
// before a take starts, so nobody learns it only after they stop.
import { asRecord, bool, field, nonEmptyText } from "../ipc/read";
import { isInShell } from "../ipc/shell";
import * as speech from "./speechGateway";

export type TranscriberSetup = "ready" | "apiKeyMissing" | "localModelMissing";

export interface TranscriberFacts {
  provider: string | undefined;
  localModelPath: string | null;
  whisperApiKeyConfigured: boolean;
  // Whether any local speech model is downloaded (asked only when it matters).
  localModelDownloaded: () => Promise<boolean>;
}

export async function transcriberSetup(facts: TranscriberFacts): Promise<TranscriberSetup> {
  if (facts.provider === "local-whisper") {
    if (facts.localModelPath !== null) return "ready";
    return (await facts.localModelDownloaded()) ? "ready" : "localModelMissing";
  }
  return facts.whisperApiKeyConfigured ? "ready" : "apiKeyMissing";
}

async function shellFacts(): Promise<TranscriberFacts> {
  const [settings, secrets] = await Promise.all([speech.loadSettingsFast(), speech.loadSettingsSecretStatus()]);
  const record = asRecord(settings) ?? {};
  const keys = asRecord(secrets) ?? {};
  return {
    provider: nonEmptyText(field(record, "transcriptionProvider")),
    localModelPath: nonEmptyText(field(record, "localWhisperModelPath")) ?? null,
    whisperApiKeyConfigured: bool(field(keys, "whisperApiKeyConfigured")) ?? false,
    localModelDownloaded: async () => {
      const reply = await speech.listLocalWhisperModels();
      const list = Array.isArray(reply) ? reply : field(asRecord(reply) ?? {}, "models");
      return Array.isArray(list) && list.some((model) => bool(field(asRecord(model) ?? {}, "downloaded")) === true);
    },
  };
}

// The setup as the settings stand; null when it could not be read (the
// screens then say nothing rather than guess). Outside the window shell the
// stub transcriber is always there.
export async function checkTranscriberSetup(facts: () => Promise<TranscriberFacts> = shellFacts): Promise<TranscriberSetup | null> {
  if (facts === shellFacts && !isInShell()) return "ready";
  try {
    return await transcriberSetup(await facts());
  } catch {
    return null;
  }
}
