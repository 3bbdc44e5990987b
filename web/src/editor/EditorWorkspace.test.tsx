// @vitest-environment jsdom
import { EditorView } from "@codemirror/view";
import { act, cleanup, fireEvent, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ShellServices, ShellView } from "../shell/services";
import "../test/jsdomShims";
import { advance, settle } from "../test/flush";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { renderWithI18n } from "../test/renderWithI18n";
import { EditorWorkspace } from "./EditorWorkspace";
import { getModel, NOTES_CHANGED_EVENT, openNoteTab, setModel } from "./tabStore";
import { initialTabModel, tabsStorageKey } from "./tabs";
import { STORAGE_KEYS } from "../ipc/storage";

const AUTOSAVE_MS = 900;

function shellServices(): ShellServices {
  const noop = () => {};
  return {
    onPushToast: vi.fn(),
    onOpenScreen: noop,
    onOpenDataSource: noop,
    onSelectDialogueSession: noop,
    onDialogueSessionCreated: noop,
    onApplySettings: noop,
    onOpenStartupGuide: noop,
    onRequestConceptExtraction: noop,
    onRequestGitSyncManualPush: async () => {},
    onFileImportCompleted: noop,
    onUrlSnapshotSaved: noop,
    onAudioRecordingSaved: noop,
    onEditorReport: noop,
    onGitSyncAfterSave: noop,
    onEditorNoteSaved: noop,
    onRefreshNotesSidebar: vi.fn(),
    onOpenWorkspaceSchema: noop,
    onFolderPathChange: noop,
    onWikiConceptChanged: noop,
  };
}

const view = {
  navigation: { selectedFolderPath: "notes", activeScreen: "textEditor" },
  preferences: { setupCompleted: true, dataDirectory: "/data" },
  savedNote: null,
  refreshKeys: { notes: 0, wikiIndex: 0, dialogue: 0 },
  workspaceRoot: "/workspace",
} as unknown as ShellView;

function editorView(): EditorView {
  const view = EditorView.findFromDOM(document.querySelector<HTMLElement>(".cm-editor")!);
  if (view === null) throw new Error("no editor on screen");
  return view;
}

async function type(text: string) {
  await act(async () => {
    const view = editorView();
    view.dispatch({ changes: { from: view.state.doc.length, insert: text }, userEvent: "input.type" });
  });
}

describe("the editor tabs with an open note", () => {
  let shell: FakeShell;
  let diskText: string;
  let services: ShellServices;
  beforeEach(async () => {
    vi.useFakeTimers();
    setModel(() => initialTabModel());
    diskText = "# A\n\nfrom disk";
    shell = installFakeShell({
      fetch_note_by_source_id: () => ({ sourceId: "n1", sourceType: "JournalEntry", title: "A", filePath: "notes/a.md", folderPath: "notes", body: diskText }),
      save_journal_entry: (args) => {
        diskText = (args.draft as { text: string }).text;
        return "n1";
      },
      list_notes: () => [],
      delete_note: () => null,
    });
    services = shellServices();
    renderWithI18n(<EditorWorkspace shell={services} view={view} />);
    await act(async () => {
      await openNoteTab("n1", false);
    });
    await settle();
  });
  afterEach(() => {
    cleanup();
    shell.uninstall();
    vi.useRealTimers();
  });

  const saves = () => shell.callsOf("save_journal_entry").map((args) => (args.draft as { text: string }).text);
  const saveStatus = () => document.querySelector(".text-editor")?.getAttribute("data-save-status");
  const noteOpen = () => getModel().order.includes("note:n1");
  const closeTab = async () => {
    await act(async () => fireEvent.click(document.querySelector(".editor-tab__close")!));
    await settle();
  };
  const press = async (name: string) => {
    await act(async () => fireEvent.click(screen.getByRole("button", { name })));
    await settle();
  };

  describe("autosave", () => {
    it("saves once after the quiet time, which each change starts over", async () => {
      await type(" x");
      await advance(500);
      await type("y");
      await advance(AUTOSAVE_MS - 1);
      expect(saves()).toEqual([]);
      expect(saveStatus()).toBe("unsaved");
      await advance(1);
      expect(saves()).toEqual(["# A\n\nfrom disk xy"]);
      expect(saveStatus()).toBe("saved");
      await advance(10_000);
      expect(saves()).toHaveLength(1);
    });

    it("saves a change made during a running save after it, with the newest text", async () => {
      let release = () => {};
      shell.handlers.save_journal_entry = (args) =>
        new Promise((resolve) => {
          release = () => resolve("n1");
          diskText = (args.draft as { text: string }).text;
        });
      await type(" x");
      await advance(AUTOSAVE_MS);
      expect(saves()).toEqual(["# A\n\nfrom disk x"]);
      await type("y");
      await advance(AUTOSAVE_MS * 3);
      expect(saves()).toHaveLength(1);
      await act(async () => release());
      await settle();
      await advance(0);
      expect(saves()).toEqual(["# A\n\nfrom disk x", "# A\n\nfrom disk xy"]);
    });

    it("leaves the document unsaved and says so when the save fails", async () => {
      shell.handlers.save_journal_entry = () => {
        throw new Error("storage.write_failed");
      };
      await type(" x");
      await advance(AUTOSAVE_MS);
      expect(saveStatus()).toBe("unsaved");
      expect(services.onPushToast).toHaveBeenCalledWith(expect.any(String), expect.any(String), "error");
    });
  });

  describe("the close question", () => {
    it("closes a tab the disk holds without asking", async () => {
      await closeTab();
      expect(screen.queryByRole("alertdialog")).toBeNull();
      expect(noteOpen()).toBe(false);
    });

    it("asks about unsaved edits, saves nothing while asked, and Save writes them and closes", async () => {
      await type(" x");
      await closeTab();
      expect(screen.getByRole("alertdialog")).toBeTruthy();
      await advance(AUTOSAVE_MS * 5);
      expect(saves()).toEqual([]);
      await press("Save and Close");
      expect(saves()).toEqual(["# A\n\nfrom disk x"]);
      expect(noteOpen()).toBe(false);
      expect(screen.queryByRole("alertdialog")).toBeNull();
    });

    it("Discard closes without writing", async () => {
      await type(" x");
      await closeTab();
      await press("Discard");
      await advance(AUTOSAVE_MS * 2);
      expect(saves()).toEqual([]);
      expect(noteOpen()).toBe(false);
    });

    it("Cancel keeps the tab with its edits, and the autosave goes on", async () => {
      await type(" x");
      await closeTab();
      await press("Cancel");
      expect(noteOpen()).toBe(true);
      expect(screen.queryByRole("alertdialog")).toBeNull();
      await advance(AUTOSAVE_MS);
      expect(saves()).toEqual(["# A\n\nfrom disk x"]);
    });
  });

  describe("a change made by another program", () => {
    const changedOutside = async (text: string) => {
      diskText = text;
      await act(async () => shell.emit(NOTES_CHANGED_EVENT, { changedPaths: ["notes/a.md"], removedPaths: [] }));
      await settle();
    };
    const notice = () => screen.queryByText("This note was changed in another program");

    it("is taken as it is when the tab holds no unsaved edits", async () => {
      await changedOutside("# A\n\nchanged elsewhere");
      expect(notice()).toBeNull();
      expect(editorView().state.doc.toString()).toBe("# A\n\nchanged elsewhere");
    });

    it("under unsaved edits shows the notice and holds every save until the user picks the file's version", async () => {
      await type(" mine");
      await changedOutside("# A\n\nchanged elsewhere");
      expect(notice()).not.toBeNull();
      await advance(AUTOSAVE_MS * 5);
      expect(saves()).toEqual([]);
      await press("Load the file's version");
      expect(notice()).toBeNull();
      expect(editorView().state.doc.toString()).toBe("# A\n\nchanged elsewhere");
      await advance(AUTOSAVE_MS * 2);
      expect(saves()).toEqual([]);
    });

    // Renamed outside, typed into and saved, then deleted before the save's
    // read-back: the tab still names the file's new place, so the deletion
    // detaches it and keeps the text. The shell may know the note from its
    // last save, at the place it had then.
    const knownAtOldPlace: ShellView["savedNote"] = {
      title: "A",
      folderPath: "notes",
      sourceType: "JournalEntry",
      pipelinePolicy: "Normal",
      effectivePipelinePolicy: "Normal",
      filePath: "notes/a.md",
      sourceId: "n1",
      updatedAt: "2026-01-01T00:00:00Z",
    };
    it.each([
      ["nothing of it", null],
      ["it at its old place", knownAtOldPlace],
    ])("a renamed note deleted right after a save detaches its tab when the shell knows %s", async (_, savedNote) => {
      cleanup();
      renderWithI18n(<EditorWorkspace shell={services} view={{ ...view, savedNote }} />);
      await settle();
      let filePath = "notes/a.md";
      let deleted = false;
      shell.handlers.fetch_note_by_source_id = () => {
        if (deleted) throw new Error("note-backed file 'notes/b.md' is missing");
        return { sourceId: "n1", sourceType: "JournalEntry", title: "A", filePath, folderPath: "notes", body: diskText };
      };
      const save = shell.handlers.save_journal_entry;
      shell.handlers.save_journal_entry = (args) => {
        const id = save(args);
        deleted = true;
        return id;
      };
      const tabPath = () => getModel().states["note:n1"]?.draft.filePath;

      filePath = "notes/b.md";
      await act(async () => shell.emit(NOTES_CHANGED_EVENT, { changedPaths: ["notes/b.md"], removedPaths: ["notes/a.md"] }));
      await settle();
      expect(tabPath()).toBe("notes/b.md");
      await type(" again");
      expect(tabPath()).toBe("notes/b.md");
      await advance(AUTOSAVE_MS);
      expect(saves()).toEqual(["# A\n\nfrom disk again"]);
      expect(tabPath()).toBe("notes/b.md");

      await act(async () => shell.emit(NOTES_CHANGED_EVENT, { changedPaths: [], removedPaths: ["notes/b.md"] }));
      await settle();
      expect(noteOpen()).toBe(false);
      expect(document.querySelector(".text-editor__detached")).not.toBeNull();
      expect(editorView().state.doc.toString()).toBe("# A\n\nfrom disk again");
    });

    it("written over without front matter keeps the tab on the note, says why, and saves nothing over the file", async () => {
      shell.handlers.fetch_note_by_source_id = () => {
        throw new Error("validation.note.frontmatter_unsupported");
      };
      shell.handlers.describe_note_frontmatter = () => ({ filePath: "notes/a.md", line: 1, construct: "missing" });
      await act(async () => shell.emit(NOTES_CHANGED_EVENT, { changedPaths: ["notes/a.md"], removedPaths: [] }));
      await settle();
      expect(document.querySelector(".text-editor__unreadable")?.textContent).toBe(
        "This note cannot be readnotes/a.md, line 1: the front matter is missing, so this file is no longer a note. Its text stays on disk as it is, and nothing is saved over it.",
      );
      await type(" mine");
      await advance(AUTOSAVE_MS * 2);
      expect(saves()).toEqual([]);
      expect(noteOpen()).toBe(true);
      expect(document.querySelector(".text-editor__detached")).toBeNull();
    });

    it("a file written over without front matter is offered the import, after which the tab shows it as the note", async () => {
      let unreadable = true;
      shell.handlers.fetch_note_by_source_id = () => {
        if (unreadable) throw new Error("validation.note.frontmatter_unsupported");
        return { sourceId: "n1", sourceType: "ImportedFile", title: "A", filePath: "notes/a.md", folderPath: "notes", body: "# A\n\nwritten elsewhere\n" };
      };
      shell.handlers.describe_note_frontmatter = () => ({ filePath: "notes/a.md", line: 1, construct: "missing", canImport: true });
      shell.handlers.import_note_file_in_place = () => {
        throw new Error("validation.import.file_changed");
      };
      await act(async () => shell.emit(NOTES_CHANGED_EVENT, { changedPaths: ["notes/a.md"], removedPaths: [] }));
      await settle();
      // Changed again while it was imported: nothing happened, and the offer stays.
      await press("Import as a note");
      expect(services.onPushToast).toHaveBeenCalledWith(
        "The file was not imported",
        "The file changed while it was being imported, so nothing was written. Look at it again and import it once more.",
        "error",
      );
      expect(document.querySelector(".text-editor__unreadable")).not.toBeNull();

      shell.handlers.import_note_file_in_place = ({ sourceId }) => {
        unreadable = false;
        return sourceId;
      };
      await press("Import as a note");
      expect(shell.callsOf("import_note_file_in_place")).toEqual([{ sourceId: "n1" }, { sourceId: "n1" }]);
      expect(document.querySelector(".text-editor__unreadable")).toBeNull();
      expect(getModel().active).toBe("note:n1");
      expect(editorView().state.doc.toString()).toBe("# A\n\nwritten elsewhere\n");
      expect(services.onRefreshNotesSidebar).toHaveBeenCalled();
      // A note again: what is typed is saved, as into any imported note.
      shell.handlers.save_imported_file_note = () => "n1";
      await type("more");
      await advance(AUTOSAVE_MS);
      expect(shell.callsOf("save_imported_file_note").map((args) => (args.draft as { text: string }).text)).toEqual(["# A\n\nwritten elsewhere\nmore"]);
    });

    it("Keep my version lets the user's text be saved over the file's", async () => {
      await type(" mine");
      await changedOutside("# A\n\nchanged elsewhere");
      await press("Keep my version");
      expect(notice()).toBeNull();
      await advance(AUTOSAVE_MS);
      expect(saves()).toEqual(["# A\n\nfrom disk mine"]);
    });
  });
});

describe("a remembered tab whose note's front matter is no longer read", () => {
  afterEach(() => cleanup());

  it("says where and why when the tabs come back, and restores the rest", async () => {
    const dataDirectory = "/data-restored-unreadable";
    localStorage.setItem(
      tabsStorageKey(STORAGE_KEYS.editorDocumentTabs, dataDirectory),
      JSON.stringify({
        version: 1,
        activeSessionKey: "note:ok",
        tabs: [
          { kind: "note", sourceId: "bad" },
          { kind: "note", sourceId: "ok" },
        ],
      }),
    );
    setModel(() => initialTabModel());
    const fake = installFakeShell({
      fetch_note_by_source_id: (args) => {
        if (args.sourceId === "bad") throw new Error("validation.note.frontmatter_unsupported");
        return { sourceId: "ok", sourceType: "JournalEntry", title: "Ok", filePath: "notes/ok.md", folderPath: "notes", body: "fine" };
      },
      describe_note_frontmatter: () => ({ filePath: "notes/Vault/bad.md", line: 3, construct: "merge_conflict" }),
      list_notes: () => [],
    });
    const services = shellServices();
    const restoredView = { ...view, preferences: { setupCompleted: true, dataDirectory } } as unknown as ShellView;
    renderWithI18n(<EditorWorkspace shell={services} view={restoredView} />);
    await settle();
    await settle();
    expect(getModel().order).toContain("note:ok");
    expect(services.onPushToast).toHaveBeenCalledWith(
      "This note cannot be read",
      "notes/Vault/bad.md, line 3: this note has an unfinished merge in its header: resolve it in the file.",
      "error",
    );
    fake.uninstall();
  });
});
