import { describe, expect, it } from "vitest";
import * as m from "./model";

const tree: m.NotesTree = m.readTree({
  rootPath: "notes",
  folders: [
    { path: "notes/inbox", name: "inbox", folderPolicy: null, children: [] },
    {
      path: "notes/projects",
      name: "projects",
      folderPolicy: "MemoOnly",
      children: [{ path: "notes/projects/alpha", name: "alpha", folderPolicy: null, children: [] }],
    },
  ],
});

const note = (id: string, filePath: string): m.NoteSummary => m.readNotes([{ sourceId: id, filePath }])[0];
const notes = [note("b", "notes/inbox/beta.md"), note("a", "notes/inbox/alpha.md"), note("p", "notes/projects/alpha/plan.md"), note("w", "notes/welcome.md")];
const ids = (rows: m.Row[]) => rows.map((row) => row.id);

describe("visible rows", () => {
  it("lists the root, child folders before notes, notes by file name", () => {
    expect(ids(m.visibleRows(tree, notes, "", new Set()))).toEqual([
      "folder:notes",
      "folder:notes/inbox",
      "note:a",
      "note:b",
      "folder:notes/projects",
      "folder:notes/projects/alpha",
      "note:p",
      "note:w",
    ]);
  });

  it("leaves out what lies below a collapsed folder", () => {
    expect(ids(m.visibleRows(tree, notes, "", new Set(["notes/projects"])))).toEqual([
      "folder:notes",
      "folder:notes/inbox",
      "note:a",
      "note:b",
      "folder:notes/projects",
      "note:w",
    ]);
  });

  it("filters by file name and keeps only folders holding a match, the root always", () => {
    expect(ids(m.visibleRows(tree, notes, "  PLAN ", new Set()))).toEqual(["folder:notes", "folder:notes/projects", "folder:notes/projects/alpha", "note:p"]);
    expect(ids(m.visibleRows(tree, notes, "nothing", new Set()))).toEqual(["folder:notes"]);
  });
});

describe("selection", () => {
  const rows = m.visibleRows(tree, notes, "", new Set());
  it("selects every visible row between anchor and click, folders included, either way", () => {
    expect(m.rangeSelection(rows, "note:b", "folder:notes/projects/alpha")).toEqual(["note:b", "folder:notes/projects", "folder:notes/projects/alpha"]);
    expect(m.rangeSelection(rows, "folder:notes/projects/alpha", "note:b")).toHaveLength(3);
  });

  it("deletes only top-level items: the root and items inside a selected folder drop out", () => {
    const items = m.rangeSelection(rows, "folder:notes", "note:p").map((id) => m.itemOf(rows.find((r) => r.id === id)!));
    expect(m.topLevelItems(items).map((i) => i.path)).toEqual(["notes/inbox", "notes/projects"]);
  });
});

describe("drop plans", () => {
  const rows = m.visibleRows(tree, notes, "", new Set());
  const item = (id: string) => m.itemOf(rows.find((r) => r.id === id)!);
  it.each([
    [["note:a", "folder:notes/inbox"], "notes", { kind: "refuse", reason: "mixedUnsupported" }],
    [["folder:notes"], "notes/inbox", { kind: "refuse", reason: "rootFolderUnsupported" }],
    [["folder:notes/inbox", "folder:notes/projects"], "notes", { kind: "refuse", reason: "multipleFoldersUnsupported" }],
    [["folder:notes/projects"], "notes/projects/alpha", { kind: "refuse", reason: "invalidFolderTarget" }],
    [["folder:notes/projects"], "notes/projects", { kind: "refuse", reason: "invalidFolderTarget" }],
    [["folder:notes/projects/alpha"], "notes/projects", { kind: "nothing" }],
    [["folder:notes/projects/alpha"], "notes/inbox", { kind: "moveFolder", path: "notes/projects/alpha" }],
  ])("%j onto %s", (selection, target, plan) => {
    expect(m.planDrop(selection.map(item), target)).toEqual(plan);
  });

  it("moves only the notes not already in the target", () => {
    const plan = m.planDrop([item("note:a"), item("note:w")], "notes");
    expect(plan.kind === "moveNotes" && plan.notes.map((n) => n.sourceId)).toEqual(["a"]);
  });
});

describe("names, policies and places", () => {
  it.each([
    ["ideas", "ideas.md"],
    [" ideas.MD ", "ideas.MD"],
    ["   ", null],
  ])("note file name of %j", (typed, name) => expect(m.noteFileName(typed)).toBe(name));

  it("inherits the nearest folder policy, else Normal", () => {
    const index = m.folderIndex(tree);
    expect(m.effectivePolicy(index, "notes/projects/alpha")).toBe("MemoOnly");
    expect(m.effectivePolicy(index, "notes/inbox")).toBe("Normal");
    expect(m.effectivePolicy(index, "notes")).toBe("Normal");
  });

  it("relocates paths inside a renamed folder only", () => {
    expect(m.relocated("notes/projects/alpha", "notes/projects", "notes/work")).toBe("notes/work/alpha");
    expect(m.relocated("notes/projects-old", "notes/projects", "notes/work")).toBe("notes/projects-old");
  });

  it("keeps a context menu inside the window", () => {
    expect(m.menuPosition(790, 590, 220, 120, 800, 600)).toEqual({ left: 572, top: 472, maxWidth: 220, maxHeight: 584 });
    expect(m.menuPosition(0, 0, 400, 900, 200, 300).maxWidth).toBe(184);
  });
});

describe("the first rows of a large workspace", () => {
  const known = (entries: [string, number][]) => new Map(entries);
  it.each<[string, string[], [string, number][], number, m.FirstRowsStep]>([
    ["asks for the first folder without subfolders", [], [], 3, { kind: "fetch", folder: "notes/inbox" }],
    ["stops once its notes fill the rows wanted", [], [["notes/inbox", 2]], 3, { kind: "known", rows: 4 }],
    ["goes down to the next such folder", [], [["notes/inbox", 2]], 10, { kind: "fetch", folder: "notes/projects/alpha" }],
    [
      "asks for a folder's own notes after its subfolders'",
      [],
      [
        ["notes/inbox", 2],
        ["notes/projects/alpha", 1],
      ],
      10,
      { kind: "fetch", folder: "notes/projects" },
    ],
    [
      "needs the whole list for the notes at the top",
      [],
      [
        ["notes/inbox", 2],
        ["notes/projects/alpha", 1],
        ["notes/projects", 0],
      ],
      10,
      { kind: "all" },
    ],
    ["passes by what a collapsed folder holds", ["notes/projects"], [["notes/inbox", 2]], 5, { kind: "known", rows: 5 }],
    ["asks for a collapsed folder without subfolders, whose chevron its notes decide", ["notes/inbox"], [], 3, { kind: "fetch", folder: "notes/inbox" }],
    ["knows the root row alone when the root is collapsed", ["notes"], [], 3, { kind: "known", rows: 1 }],
  ])("%s", (_, collapsed, counts, wanted, step) => {
    expect(m.firstRowsStep(tree, new Set(collapsed), known(counts), wanted)).toEqual(step);
  });

  it("gives the rows the whole list gives, as far as it says they are known", () => {
    for (let wanted = 1; wanted <= 8; wanted += 1) {
      const counts = new Map<string, number>();
      let shown: m.NoteSummary[] = [];
      let step = m.firstRowsStep(tree, new Set(), counts, wanted);
      while (step.kind === "fetch") {
        const folder = step.folder;
        const own = notes.filter((n) => n.folderPath === folder);
        counts.set(folder, own.length);
        shown = [...shown, ...own];
        step = m.firstRowsStep(tree, new Set(), counts, wanted);
      }
      if (step.kind === "all") continue;
      expect(step.rows).toBeGreaterThanOrEqual(Math.min(wanted, 1));
      expect(m.visibleRows(tree, shown, "", new Set()).slice(0, step.rows)).toEqual(m.visibleRows(tree, notes, "", new Set()).slice(0, step.rows));
    }
  });
});
