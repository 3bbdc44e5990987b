import { DEFAULT_LOCALE, isLocale, type Locale } from "../i18n/catalog";
import { asRecord, bool, finiteNumber } from "./read";

export const STORAGE_KEYS = {
  shellPreferences: "quorvellin.shell-preferences.v1",
  editorDocumentTabs: "quorvellin.editorDocumentTabs.v1:",
  workspaceRootImportPrompt: "quorvellin.workspaceRootImportPrompt.v2:",
  updaterAutoCheck: "quorvellin.updater.autoCheck",
  updaterLastAutoCheckAt: "quorvellin.updater.lastAutoCheckAt",
  editorDisplayPreferences: "quorvellin.editor-display-preferences.v1",
  wikiIndexControlsExpanded: "quorvellin.wiki-index.controls.expanded",
  wikiIndexSubtab: "quorvellin.wiki-index.subtab",
} as const;

export const LLM_MODES = ["claude-cli", "direct-api", "codex-cli", "openai-api"] as const;
export type LlmMode = (typeof LLM_MODES)[number];

export interface ShellPreferences {
  locale: Locale;
  dataDirectory: string;
  fontScale: number;
  llmMode: LlmMode;
  setupCompleted: boolean;
  startupGuideDismissed: boolean;
}

export const DEFAULT_SHELL_PREFERENCES: Readonly<ShellPreferences> = Object.freeze({
  locale: DEFAULT_LOCALE,
  dataDirectory: "~/Documents/quorvellin/",
  fontScale: 1,
  llmMode: "claude-cli",
  setupCompleted: false,
  startupGuideDismissed: false,
});

const LLM_MODE_ALIASES: Readonly<Record<string, LlmMode>> = {
  "claude-cli": "claude-cli",
  claude_cli: "claude-cli",
  "direct-api": "direct-api",
  direct_api: "direct-api",
  "claude-api": "direct-api",
  claude_api: "direct-api",
  "codex-cli": "codex-cli",
  codex_cli: "codex-cli",
  "openai-api": "openai-api",
  openai_api: "openai-api",
  "open-ai-api": "openai-api",
};

export function normalizeLlmMode(value: unknown): LlmMode | undefined {
  return typeof value === "string" && Object.hasOwn(LLM_MODE_ALIASES, value) ? LLM_MODE_ALIASES[value] : undefined;
}

// Reads a stored preferences record field by field; every field that does not
// read falls back to its own default and leaves the others alone.
export function readShellPreferences(stored: unknown): ShellPreferences {
  const record = asRecord(stored) ?? {};
  const defaults = DEFAULT_SHELL_PREFERENCES;
  const dataDirectory = typeof record.dataDirectory === "string" ? record.dataDirectory.trim() : "";
  const fontScale = finiteNumber(record.fontScale);
  return {
    locale: isLocale(record.locale) ? record.locale : defaults.locale,
    dataDirectory: dataDirectory === "" ? defaults.dataDirectory : dataDirectory,
    fontScale: fontScale !== undefined && fontScale >= 0.8 && fontScale <= 1.3 ? fontScale : defaults.fontScale,
    llmMode: normalizeLlmMode(record.llmMode) ?? defaults.llmMode,
    setupCompleted: bool(record.setupCompleted) ?? defaults.setupCompleted,
    startupGuideDismissed: bool(record.startupGuideDismissed) ?? defaults.startupGuideDismissed,
  };
}

function browserStorage(kind: "local" | "session"): Storage | undefined {
  try {
    return kind === "local" ? globalThis.localStorage : globalThis.sessionStorage;
  } catch {
    return undefined;
  }
}

// Unreadable or absent JSON reads as `undefined`, so each caller applies its key's default.
export function readStoredJson(key: string, kind: "local" | "session" = "local"): unknown {
  try {
    const raw = browserStorage(kind)?.getItem(key);
    return raw === null || raw === undefined ? undefined : (JSON.parse(raw) as unknown);
  } catch {
    return undefined;
  }
}

// A failed write (storage full or disabled) is ignored: the page keeps working
// with what it holds in memory.
export function writeStored(key: string, value: string, kind: "local" | "session" = "local"): void {
  try {
    browserStorage(kind)?.setItem(key, value);
  } catch {
    // ignored on purpose
  }
}

export function loadShellPreferences(): ShellPreferences {
  return readShellPreferences(readStoredJson(STORAGE_KEYS.shellPreferences));
}

export function saveShellPreferences(preferences: ShellPreferences): void {
  writeStored(STORAGE_KEYS.shellPreferences, JSON.stringify(preferences));
}
