import type { MessageKey } from "../i18n/catalog";

export const TAB_IDS = ["notes", "wiki", "core", "dialogue"] as const;
export type TabId = (typeof TAB_IDS)[number];

export const SCREEN_IDS = ["textEditor", "fileImport", "audioRecording", "urlCapture", "watchedFiles", "wikiPage", "dialogue", "settings"] as const;
export type ScreenId = (typeof SCREEN_IDS)[number];

export interface TabSpec {
  id: TabId;
  label: MessageKey;
  title: MessageKey;
  defaultScreen: ScreenId;
}

export const TABS: readonly TabSpec[] = [
  { id: "notes", label: "sidebar.tab.notes", title: "sidebar.notes.title", defaultScreen: "textEditor" },
  { id: "wiki", label: "sidebar.tab.wiki", title: "sidebar.wiki.title", defaultScreen: "wikiPage" },
  { id: "core", label: "sidebar.tab.core", title: "sidebar.core.title", defaultScreen: "wikiPage" },
  { id: "dialogue", label: "sidebar.tab.dialogue", title: "sidebar.dialogue.title", defaultScreen: "dialogue" },
];

export interface ScreenSpec {
  id: ScreenId;
  code: string;
  title: MessageKey;
  keptInHistory: boolean;
}

export const SCREENS: Readonly<Record<ScreenId, ScreenSpec>> = {
  textEditor: { id: "textEditor", code: "SCR-001", title: "screen.textEditor.title", keptInHistory: true },
  fileImport: { id: "fileImport", code: "SCR-002", title: "screen.fileImport.title", keptInHistory: false },
  audioRecording: {
    id: "audioRecording",
    code: "SCR-003",
    title: "screen.audioRecording.title",
    keptInHistory: false,
  },
  urlCapture: { id: "urlCapture", code: "SCR-004", title: "screen.urlCapture.title", keptInHistory: false },
  watchedFiles: { id: "watchedFiles", code: "SCR-005", title: "screen.watchedFiles.title", keptInHistory: true },
  wikiPage: { id: "wikiPage", code: "SCR-006", title: "screen.wikiPage.title", keptInHistory: true },
  dialogue: { id: "dialogue", code: "SCR-009", title: "screen.dialogue.title", keptInHistory: true },
  settings: { id: "settings", code: "SCR-010", title: "screen.settings.title", keptInHistory: true },
};

// The capture actions of the notes sidebar's "+" menu, in their order.
export const CAPTURE_ACTIONS: readonly { label: MessageKey; screen: ScreenId }[] = [
  { label: "capture.action.note", screen: "textEditor" },
  { label: "capture.action.fileImport", screen: "fileImport" },
  { label: "capture.action.audioRecording", screen: "audioRecording" },
  { label: "capture.action.urlCapture", screen: "urlCapture" },
  { label: "capture.action.watchedFiles", screen: "watchedFiles" },
];
