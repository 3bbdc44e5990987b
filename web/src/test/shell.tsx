// The shell as a screen sees it, for component tests: every service a spy,
// a view with nothing selected, and the message catalogue in English.
import { render, type RenderOptions } from "@testing-library/react";
import type { ReactElement, ReactNode } from "react";
import { vi } from "vitest";
import { I18nProvider } from "../i18n/I18nProvider";
import type { ShellServices, ShellView } from "../shell/services";

export function fakeShell(): { [K in keyof ShellServices]: ReturnType<typeof vi.fn> & ShellServices[K] } {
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
    ...overrides,
  };
}

function English({ children }: { children: ReactNode }) {
  return (
    <I18nProvider locale="en" onLocaleChange={() => {}}>
      {children}
    </I18nProvider>
  );
}

export function renderInEnglish(ui: ReactElement, options?: Omit<RenderOptions, "wrapper">) {
  return render(ui, { wrapper: English, ...options });
}
