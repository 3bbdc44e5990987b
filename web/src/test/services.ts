// The shell services as a screen sees them, for component tests: every service a spy,
// and a view with nothing selected.
import { vi } from "vitest";
import type { ShellServices, ShellView } from "../shell/services";

export function fakeServices(): { [K in keyof ShellServices]: ReturnType<typeof vi.fn> & ShellServices[K] } {
  const services = {
    onPushToast: vi.fn(),
    onOpenScreen: vi.fn(),
    onOpenDataSource: vi.fn(),
    onSelectDialogueSession: vi.fn(),
    onDialogueSessionCreated: vi.fn(),
    onApplySettings: vi.fn(),
    onOpenStartupGuide: vi.fn(),
    onRequestConceptExtraction: vi.fn(),
    onRequestGitSyncManualPush: vi.fn(async () => {}),
    onFileImportCompleted: vi.fn(),
    onUrlSnapshotSaved: vi.fn(),
    onAudioRecordingSaved: vi.fn(),
    onEditorReport: vi.fn(),
    onGitSyncAfterSave: vi.fn(),
    onEditorNoteSaved: vi.fn(),
    onRefreshNotesSidebar: vi.fn(),
    onOpenWorkspaceSchema: vi.fn(),
    onFolderPathChange: vi.fn(),
    onWikiConceptChanged: vi.fn(),
  };
  return services as never;
}

export function fakeView(overrides: Partial<ShellView> = {}): ShellView {
  return {
    navigation: {} as ShellView["navigation"],
    preferences: {} as ShellView["preferences"],
    gitSync: { phase: "idle" } as unknown as ShellView["gitSync"],
    dialogueSession: null,
    savedNote: null,
    refreshKeys: { notes: 0, wikiIndex: 0, dialogue: 0 },
    workspaceRoot: "/workspace",
    ...overrides,
  };
}
