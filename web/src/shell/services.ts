import type { Locale } from "../i18n/catalog";
import type { GitSyncStatus } from "../ipc/records";
import type { LlmMode, ShellPreferences } from "../ipc/storage";
import type { Polled } from "./footerModel";
import type { NavigationEntry, OpenScreenRequest } from "./navigation";
import type { TabId } from "./screens";

export type ToastTone = "info" | "success" | "error";

// What a toast offers to do about what it says, as a button in it.
export interface ToastAction {
  label: string;
  run(): void;
}

export interface Toast {
  id: number;
  title: string;
  message: string;
  tone: ToastTone;
  action?: ToastAction;
}

export interface DataSourceSummary {
  sourceId: string;
  sourceType: string;
  filePath?: string | null;
  folderPath?: string | null;
}

export interface DialogueSession {
  id: string;
  [field: string]: unknown;
}

export interface SavedNoteSummary {
  title: string;
  folderPath: string;
  sourceType: string;
  pipelinePolicy: string;
  effectivePipelinePolicy: string;
  filePath: string;
  sourceId: string | null;
  updatedAt: string;
}

// What the editor reports to the footer while it is shown.
export interface EditorFooterReport {
  characterCount: number | null;
  saveStatus: "saving" | "saved" | "unsaved" | null;
  recalling: boolean;
}

// The operations the shell hands to every screen and sidebar.
export interface ShellServices {
  onPushToast(title: string, message: string, tone?: ToastTone, action?: ToastAction): void;
  onOpenScreen(request: OpenScreenRequest): void;
  onOpenDataSource(source: DataSourceSummary): void;
  onSelectDialogueSession(session: DialogueSession | null): void;
  onDialogueSessionCreated(session: DialogueSession): void;
  onApplySettings(settings: { dataDirectory: string; llmMode: LlmMode; locale: Locale }): void;
  onOpenStartupGuide(): void;
  onRequestConceptExtraction(sourceId: string, trigger: string): void;
  onRequestGitSyncManualPush(): Promise<void>;
  onFileImportCompleted(kind: string): void;
  onUrlSnapshotSaved(): void;
  onAudioRecordingSaved(saved: { charCount: number; filePath?: string | null; pipelinePolicy: string; sourceId?: string | null }): void;
  onEditorReport(report: EditorFooterReport): void;
  onGitSyncAfterSave(): void;
  // A note saved from the editor: the notes sidebar takes its summary (none
  // when it could not be read back) and, after a first save, reloads.
  onEditorNoteSaved(summary: SavedNoteSummary | null, firstSave: boolean): void;
  // Notes changed behind the sidebar's back (a closing save): it reloads.
  onRefreshNotesSidebar(): void;
  // Opens the workspace's SCHEMA.md in an editor tab (from the settings screen).
  onOpenWorkspaceSchema(): void;
  // The folder chosen in the notes sidebar becomes the selected folder.
  onFolderPathChange(folderPath: string): void;
  // A concept changed from its page (its tags, its surprise): the concept
  // indexes reload, and what they offer to filter by with them.
  onWikiConceptChanged(): void;
}

// What the shell shows to the screens of the state it owns.
export interface ShellView {
  navigation: NavigationEntry;
  preferences: ShellPreferences;
  gitSync: Polled<GitSyncStatus>;
  dialogueSession: DialogueSession | null;
  savedNote: SavedNoteSummary | null;
  refreshKeys: Readonly<Record<"notes" | "wikiIndex" | "dialogue", number>>;
  // The open workspace's folder, empty until the backend has told it.
  workspaceRoot: string;
}

export interface ShellPanelProps {
  shell: ShellServices;
  view: ShellView;
}

export interface SidebarPanelProps extends ShellPanelProps {
  tabId: TabId;
}
