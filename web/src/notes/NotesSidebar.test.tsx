// @vitest-environment jsdom
import { act, cleanup, fireEvent, screen } from "@testing-library/react";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { getModel, setModel } from "../editor/tabStore";
import { initialTabModel } from "../editor/tabs";
import { firstScreenPartShown } from "../shell/firstScreen";
import type { ShellServices, SidebarPanelProps } from "../shell/services";
import "../test/jsdomShims";
import { advance, settle } from "../test/flush";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { renderWithI18n } from "../test/renderWithI18n";
import { NotesSidebar } from "./NotesSidebar";

const TREE = {
  rootPath: "notes",
  folders: [
    { path: "notes/work", name: "work", children: [{ path: "notes/work/deep", name: "deep", children: [], deeperThanShown: true }] },
    { path: "notes/home", name: "home", children: [] },
  ],
};
const note = (sourceId: string, filePath: string) => ({ sourceId, filePath, title: sourceId, sourceType: "JournalEntry", pipelinePolicy: "Normal" });
const NOTES = [note("n1", "notes/a.md"), note("n2", "notes/b.md"), note("n3", "notes/work/c.md")];

// The tree draws only the rows its scroll box has room for: give it a height.
beforeAll(() => {
  Object.defineProperty(HTMLElement.prototype, "clientHeight", {
    configurable: true,
    get(this: HTMLElement) {
      return this.classList.contains("notes-tree") ? 600 : 0;
    },
  });
});
afterAll(() => {
  delete (HTMLElement.prototype as { clientHeight?: number }).clientHeight;
});

describe("the notes sidebar", () => {
  let shell: FakeShell;
  let services: ShellServices;
  beforeEach(async () => {
    vi.useFakeTimers();
    setModel(() => initialTabModel());
    shell = installFakeShell({
      list_notes_tree: () => TREE,
      list_notes: () => NOTES,
      list_unreadable_notes: () => ["n2"],
      fetch_note_by_source_id: ({ sourceId }) => ({ ...NOTES.find((n) => n.sourceId === sourceId)!, body: "text" }),
      move_note: ({ request }) => {
        const { sourceId, newFolder } = request as { sourceId: string; newFolder: string };
        return {
          newPath: `${newFolder}/${NOTES.find((n) => n.sourceId === sourceId)!
            .filePath.split("/")
            .pop()}`,
        };
      },
      move_folder: () => ({ newPath: "", changedNotes: [] }),
    });
    services = {
      onPushToast: vi.fn(),
      onOpenScreen: vi.fn(),
      onFolderPathChange: vi.fn(),
      onGitSyncAfterSave: vi.fn(),
    } as unknown as ShellServices;
    const view = {
      navigation: { selectedFolderPath: "notes", activeScreen: "textEditor" },
      refreshKeys: { notes: 0, wikiIndex: 0, dialogue: 0 },
      workspaceRoot: "/workspace",
      savedNote: null,
    } as unknown as SidebarPanelProps["view"];
    renderWithI18n(<NotesSidebar shell={services} view={view} tabId="notes" />);
    await settle();
  });
  afterEach(() => {
    cleanup();
    shell.uninstall();
    vi.useRealTimers();
  });

  const row = (id: string) => document.querySelector<HTMLElement>(`[data-row-id="${id}"]`)!;
  const rowIds = () => [...document.querySelectorAll<HTMLElement>("[data-row-id]")].map((r) => r.dataset.rowId);
  const selectedIds = () => [...document.querySelectorAll<HTMLElement>('[data-row-id][aria-selected="true"]')].map((r) => r.dataset.rowId);
  const click = async (id: string, options: { shiftKey?: boolean; ctrlKey?: boolean } = {}) => {
    await act(async () => {
      fireEvent.mouseDown(row(id), { button: 0, clientX: 10, clientY: 10 });
      fireEvent.mouseUp(window, { clientX: 10, clientY: 10 });
      fireEvent.click(row(id), { button: 0, ...options });
    });
    await settle();
  };

  describe("selection", () => {
    it("shows the tree in order: folders, their notes, then the notes at the top", () => {
      expect(rowIds()).toEqual(["folder:notes", "folder:notes/work", "folder:notes/work/deep", "note:n3", "folder:notes/home", "note:n1", "note:n2"]);
    });

    it("marks a folder that holds folders below the depth the tree lists, and only that one", () => {
      const pills = [...document.querySelectorAll<HTMLElement>(".notes-pill--deeper")];
      expect(pills.map((pill) => pill.closest<HTMLElement>("[data-row-id]")?.dataset.rowId)).toEqual(["folder:notes/work/deep"]);
      expect(pills[0].textContent).toBe("Deeper");
      expect(pills[0].title).toContain("100 levels");
    });

    it("marks a note whose front matter is not read, with a text a screen reader says, and only that one", () => {
      const marks = [...document.querySelectorAll<HTMLElement>('[data-row-id] [role="img"]')];
      expect(marks.map((mark) => mark.closest<HTMLElement>("[data-row-id]")?.dataset.rowId)).toEqual(["note:n2"]);
      expect(screen.getByRole("img", { name: /^Cannot be read: its front matter/ })).toBe(marks[0]);
    });

    it("opening such a note says where its front matter goes wrong and how to write it", async () => {
      shell.handlers.fetch_note_by_source_id = () => {
        throw new Error("validation.note.frontmatter_unsupported");
      };
      shell.handlers.describe_note_frontmatter = () => ({ filePath: "notes/b.md", line: 2, construct: "merge_conflict" });
      await click("note:n2");
      expect(services.onPushToast).toHaveBeenCalledWith(
        "This note cannot be read",
        "notes/b.md, line 2: this note has an unfinished merge in its header: resolve it in the file.",
        "error",
      );
    });

    it("a note written over without front matter is offered the import, which clears its mark and opens it", async () => {
      let unreadable = true;
      shell.handlers.fetch_note_by_source_id = ({ sourceId }) => {
        if (unreadable) throw new Error("validation.note.frontmatter_unsupported");
        return { ...NOTES.find((n) => n.sourceId === sourceId)!, sourceType: "ImportedFile", body: "written elsewhere" };
      };
      shell.handlers.describe_note_frontmatter = () => ({ filePath: "notes/b.md", line: 1, construct: "missing", canImport: true });
      shell.handlers.list_unreadable_notes = () => (unreadable ? ["n2"] : []);
      shell.handlers.import_note_file_in_place = ({ sourceId }) => {
        unreadable = false;
        return sourceId;
      };
      await click("note:n2");
      const toast = vi.mocked(services.onPushToast).mock.calls.at(-1)!;
      expect(toast.slice(0, 3)).toEqual([
        "This note cannot be read",
        "notes/b.md, line 1: the front matter is missing, so this file is no longer a note. Its text stays on disk as it is, and nothing is saved over it.",
        "error",
      ]);
      expect(toast[3]?.label).toBe("Import as a note");
      await act(async () => toast[3]!.run());
      await settle();
      expect(shell.callsOf("import_note_file_in_place")).toEqual([{ sourceId: "n2" }]);
      expect(document.querySelectorAll('[data-row-id] [role="img"]')).toHaveLength(0);
      expect(getModel().active).toBe("note:n2");
    });

    it("selects a clicked note alone and opens it; Shift extends from the anchor over the rows shown", async () => {
      await click("note:n3");
      expect(selectedIds()).toEqual(["note:n3"]);
      expect(getModel().active).toBe("note:n3");
      await click("note:n2", { shiftKey: true });
      expect(selectedIds()).toEqual(["note:n3", "folder:notes/home", "note:n1", "note:n2"]);
      // The range does not open anything else.
      expect(getModel().active).toBe("note:n3");
      await click("note:n1");
      expect(selectedIds()).toEqual(["note:n1"]);
    });

    it("makes a clicked folder the shell's folder, and a second click on it closes it", async () => {
      await click("folder:notes/work");
      expect(services.onFolderPathChange).toHaveBeenLastCalledWith("notes/work");
      expect(row("folder:notes/work").getAttribute("aria-current")).toBe("true");
      expect(rowIds()).toContain("note:n3");
      await click("folder:notes/work");
      expect(rowIds()).not.toContain("note:n3");
      expect(services.onFolderPathChange).toHaveBeenLastCalledWith("notes/work");
    });

    it("opens the menu on the selection when the row is in it, else on the row alone", async () => {
      await click("note:n1");
      await click("note:n2", { shiftKey: true });
      await act(async () => fireEvent.contextMenu(row("note:n2"), { clientX: 5, clientY: 5 }));
      expect(screen.getByRole("menu").querySelector('[data-action="delete-selection"]')).not.toBeNull();
      expect(selectedIds()).toEqual(["note:n1", "note:n2"]);
      await act(async () => fireEvent.keyDown(window, { key: "Escape" }));
      await act(async () => fireEvent.contextMenu(row("note:n3"), { clientX: 5, clientY: 5 }));
      expect(selectedIds()).toEqual(["note:n3"]);
      expect(screen.getByRole("menu").querySelector('[data-action="rename-note"]')).not.toBeNull();
    });
  });

  describe("notes another program changed", () => {
    it("lists the tree again on the change watcher's event, and a row whose note went says so", async () => {
      const listed = [...NOTES, note("n4", "notes/home/d.md")];
      shell.handlers.list_notes = () => listed;
      await act(async () => shell.emit("workspace_notes_changed", { changedPaths: ["notes/home/d.md"], removedPaths: [] }));
      await settle();
      expect(rowIds()).toContain("note:n4");

      // The file went before the event about it came: the row still shows.
      listed.splice(
        listed.findIndex((n) => n.sourceId === "n2"),
        1,
      );
      shell.handlers.fetch_note_by_source_id = () => {
        throw "infrastructure.unexpected";
      };
      await click("note:n2");
      expect(services.onPushToast).toHaveBeenCalledWith(
        "Notes sidebar action failed",
        "“b.md” is no longer in the workspace: another program moved or deleted it.",
        "error",
      );
      expect(rowIds()).not.toContain("note:n2");
    });
  });

  describe("drag and drop", () => {
    // Presses on `from`, moves by `distance` and lets go over `over`.
    const drag = async (from: string, over: string, distance = 40, whileDragging = () => {}) => {
      document.elementFromPoint = () => row(over);
      // Each step its own task, as in the window: the page draws in between.
      await act(async () => fireEvent.pointerDown(row(from), { button: 0, clientX: 10, clientY: 10 }));
      await act(async () => fireEvent.pointerMove(window, { clientX: 10, clientY: 10 + distance }));
      whileDragging();
      await act(async () => {
        fireEvent.pointerUp(window, { clientX: 10, clientY: 10 + distance });
        fireEvent.click(row(from), { button: 0 });
      });
      await settle();
    };

    it("moves every selected note into the folder it is dropped on, and the drop's click opens nothing", async () => {
      await click("note:n1");
      await click("note:n2", { shiftKey: true });
      const before = getModel().active;
      await drag("note:n2", "folder:notes/home");
      expect(shell.callsOf("move_note")).toEqual([
        { request: { sourceId: "n1", newFolder: "notes/home" } },
        { request: { sourceId: "n2", newFolder: "notes/home" } },
      ]);
      expect(getModel().active).toBe(before);
    });

    it("drags an unselected row alone, which becomes the selection", async () => {
      await click("note:n1");
      let dragged: (string | undefined)[] = [];
      await drag("note:n3", "folder:notes/home", 40, () => (dragged = selectedIds()));
      expect(dragged).toEqual(["note:n3"]);
      expect(shell.callsOf("move_note")).toEqual([{ request: { sourceId: "n3", newFolder: "notes/home" } }]);
    });

    it("takes a press that moves less than the drag distance as a click", async () => {
      await drag("note:n1", "folder:notes/home", 4);
      expect(shell.callsOf("move_note")).toEqual([]);
      expect(getModel().active).toBe("note:n1");
    });

    it.each([
      ["a folder into its own subfolder", ["folder:notes/work"], "folder:notes/work/deep", "Choose a different folder outside the folder being moved."],
      ["notes and a folder together", ["folder:notes/home", "note:n1"], "folder:notes/work", "Move either notes or one folder at a time."],
    ])("refuses %s with a message and sends nothing", async (_name, selection, target, message) => {
      await click(selection[0]);
      for (const id of selection.slice(1)) await click(id, { shiftKey: true });
      await drag(selection[0], target);
      expect(services.onPushToast).toHaveBeenCalledWith(expect.any(String), message, "error");
      expect(shell.calls.filter((call) => call.command.startsWith("move_"))).toEqual([]);
    });

    it("does nothing for notes dropped on the folder they are in", async () => {
      await drag("note:n3", "folder:notes/work");
      expect(shell.callsOf("move_note")).toEqual([]);
      expect(services.onPushToast).not.toHaveBeenCalled();
    });
  });
});

describe("the notes sidebar of a large workspace", () => {
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
  });

  it("draws its first rows from the notes of the folders they show, then every row once the whole list comes", async () => {
    vi.useFakeTimers();
    setModel(() => initialTabModel());
    const deep = Array.from({ length: 150 }, (_, i) => note(`d${i}`, `notes/work/deep/${String(i).padStart(3, "0")}.md`));
    const all = [note("h", "notes/home/h.md"), ...deep];
    let answerAll = () => {};
    const shell = installFakeShell({
      list_notes_tree: () => TREE,
      list_notes: ({ query }) => {
        const { folderPath, folderOnly, limit } = query as { folderPath: string; folderOnly?: boolean; limit: number | null };
        const below = all.filter(
          (n) => n.filePath.startsWith(`${folderPath}/`) && (folderOnly !== true || !n.filePath.slice(folderPath.length + 1).includes("/")),
        );
        if (limit !== null) return below.slice(0, limit);
        if (folderPath !== "notes") return below;
        return new Promise((resolve) => (answerAll = () => resolve(all)));
      },
      list_unreadable_notes: () => [],
    });
    const view = { navigation: { selectedFolderPath: "notes", activeScreen: "textEditor" }, refreshKeys: { notes: 0 }, savedNote: null };
    const services = { onPushToast: vi.fn(), onOpenScreen: vi.fn(), onFolderPathChange: vi.fn(), onGitSyncAfterSave: vi.fn() };
    // The editor's part of the first screen: its tabs are restored.
    firstScreenPartShown("tabs");
    renderWithI18n(<NotesSidebar shell={services as unknown as ShellServices} view={view as unknown as SidebarPanelProps["view"]} tabId="notes" />);
    await settle();
    await advance(50);
    const ids = () => [...document.querySelectorAll<HTMLElement>("[data-row-id]")].map((r) => r.dataset.rowId);
    const height = () => document.querySelector<HTMLElement>(".notes-tree > div")!.style.height;
    expect(ids().slice(0, 5)).toEqual(["folder:notes", "folder:notes/work", "folder:notes/work/deep", "note:d0", "note:d1"]);
    // The rows up to the end of the folder that filled the screen, and no further.
    expect(height()).toBe(`${153 * 28}px`);
    expect(shell.callsOf("list_notes").map(({ query }) => query)).toEqual([
      { filterType: "all", folderPath: "notes", limit: 121 },
      { filterType: "all", folderPath: "notes/work/deep", folderOnly: true, limit: null },
      { filterType: "all", folderPath: "notes", limit: null },
    ]);
    expect(shell.callsOf("list_unreadable_notes")).toHaveLength(0);

    await act(async () => answerAll());
    await settle();
    expect(height()).toBe(`${155 * 28}px`);
    expect(shell.callsOf("list_unreadable_notes")).toHaveLength(1);
    shell.uninstall();
  });
});
