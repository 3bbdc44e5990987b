import { describe, expect, it } from "vitest";
import { DEFAULT_EDITOR_TEXT, fingerprint, type EditorDocument } from "./document";
import * as tabs from "./tabs";

const note = (sourceId: string, text = "body", extra: Partial<tabs.NoteSummary> = {}): tabs.TabState =>
  tabs.loadedNoteState({
    sourceId,
    sourceType: "JournalEntry",
    title: sourceId,
    filePath: `notes/${sourceId}.md`,
    pipelinePolicy: "Normal",
    body: text,
    ...extra,
  });

function withTabs(...keys: string[]): tabs.TabModel {
  let model = tabs.initialTabModel();
  // The first note takes the place of the untouched starting tab.
  keys.forEach((key, index) => (model = tabs.placeTab(model, tabs.noteKey(key), note(key), index > 0)));
  return model;
}

describe("placing and closing tabs", () => {
  it("replaces a saved or untouched active tab unless a new tab is asked for", () => {
    let model = tabs.placeTab(tabs.initialTabModel(), "note:a", note("a"), false);
    expect(model.order).toEqual(["note:a"]);
    model = tabs.placeTab(model, "note:b", note("b"), false);
    expect(model.order).toEqual(["note:b"]);
    model = tabs.placeTab(model, "note:c", note("c"), true);
    expect(model.order).toEqual(["note:b", "note:c"]);
    // A dirty active tab is never replaced.
    model = tabs.applyDraftChange(model, "note:c", { ...model.states["note:c"].draft, text: "typed" });
    model = tabs.placeTab(model, "note:d", note("d"), false);
    expect(model.order).toEqual(["note:b", "note:c", "note:d"]);
    // An open tab elsewhere is kept where it is; the replaceable active one goes.
    model = tabs.placeTab(model, "note:b", model.states["note:b"], false);
    expect(model.order).toEqual(["note:b", "note:c"]);
    expect(model.active).toBe("note:b");
  });

  it("closing activates the tab before, and the last close leaves a fresh note", () => {
    let model = withTabs("a", "b", "c");
    model = { ...model, active: "note:b" };
    model = tabs.closeTab(model, "note:b");
    expect(model.active).toBe("note:a");
    model = tabs.closeTab(tabs.closeTab(model, "note:a"), "note:c", "notes/inbox");
    expect(model.order).toHaveLength(1);
    expect(model.active).toMatch(/^draft:\d+$/);
    expect(model.states[model.active].draft).toMatchObject({ folderPath: "notes/inbox", text: DEFAULT_EDITOR_TEXT });
  });

  it("Mod-9 picks the ninth tab or the last, and adjacent selection wraps", () => {
    const four = withTabs("a", "b", "c");
    expect(tabs.keyByIndex(four, 9)).toBe("note:c");
    const twelve = withTabs(...Array.from({ length: 12 }, (_, i) => `n${i}`));
    expect(tabs.keyByIndex(twelve, 9)).toBe("note:n8");
    expect(tabs.keyByIndex(four, 7)).toBeUndefined();
    expect(tabs.adjacentKey({ ...four, active: four.order[four.order.length - 1] }, 1)).toBe(four.order[0]);
  });

  it("moves a dragged tab before or after its target", () => {
    const model = withTabs("a", "b", "c");
    expect(tabs.moveTab(model, "note:c", "note:a", "before").order.slice(-3)).toEqual(["note:c", "note:a", "note:b"]);
    expect(tabs.moveTab(model, "note:a", "note:c", "after").order.slice(-3)).toEqual(["note:b", "note:c", "note:a"]);
  });
});

describe("a first save re-keys the tab", () => {
  it("keeps its place and its editor instance", () => {
    let model = tabs.createNoteTab(withTabs("a"));
    const key = model.active;
    const instance = model.instances[key];
    const typed: EditorDocument = { ...model.states[key].draft, text: "# Plan\n" };
    model = tabs.applyDraftChange(model, key, typed);
    model = tabs.applyNotePersist(
      model,
      key,
      { ...typed, sourceId: "new" },
      { sourceId: "new", filePath: "notes/Plan.md", pipelinePolicy: "Normal", pipelinePolicyState: "Inherit", sourceType: "JournalEntry", title: "Plan" },
      "now",
    );
    expect(model.order).toEqual(["note:a", "note:new"]);
    expect(model.active).toBe("note:new");
    expect(model.instances["note:new"]).toBe(instance);
    expect(model.states["note:new"].saveStatus).toBe("saved");
    expect(tabs.tabLabel(model.states["note:new"])).toBe("Plan.md");
  });

  it("keeps what changed while the save ran, and stays unsaved", () => {
    let model = tabs.initialTabModel();
    const sent: EditorDocument = { ...model.states["draft:1"].draft, text: "one" };
    model = tabs.applyDraftChange(model, "draft:1", { ...sent, text: "one two", pipelinePolicy: "MemoOnly", effectivePipelinePolicy: "MemoOnly" });
    model = tabs.applyNotePersist(
      model,
      "draft:1",
      { ...sent, sourceId: "x" },
      { sourceId: "x", pipelinePolicy: "Normal", pipelinePolicyState: "Inherit" },
      "now",
    );
    const state = model.states["note:x"];
    expect(state.draft).toMatchObject({ text: "one two", pipelinePolicy: "MemoOnly", sourceId: "x" });
    expect(state.saveStatus).toBe("unsaved");
  });
});

describe("loaded notes", () => {
  it("shows an imported file without the frontmatter this program wrote", () => {
    const body = "---\r\ntype: 'imported_file'\r\nid: x\r\n---\r\n# Text\n";
    expect(note("x", body, { sourceType: "ImportedFile" }).draft.text).toBe("# Text\n");
    expect(note("x", "---\ntitle: other\n---\nbody", { sourceType: "ImportedFile" }).draft.text).toBe("---\ntitle: other\n---\nbody");
    expect(note("x", body).draft.text).toBe(body);
  });

  it("labels by file name, title, first heading, then Untitled", () => {
    const label = (draft: Partial<EditorDocument>) => tabs.tabLabel({ ...tabs.freshTabState(), draft: { ...tabs.freshTabState().draft, ...draft } });
    expect(label({ filePath: "notes/a/b.md", title: "T" })).toBe("b.md");
    expect(label({ title: "T" })).toBe("T");
    expect(label({ text: "intro\n## Sub\n# Main\n" })).toBe("Main");
    expect(label({ text: "" })).toBe("Untitled");
  });
});

describe("remembered tabs", () => {
  it("stores only saved notes and the schema, and reads back only version 1", () => {
    let model = withTabs("a");
    model = tabs.placeTab(model, tabs.SCHEMA_TAB_KEY, tabs.schemaState({ body: "# Schema" }), true);
    model = tabs.createNoteTab(model);
    const stored = tabs.storedTabs(model);
    expect(stored).toEqual({ activeSessionKey: null, tabs: [{ kind: "note", sourceId: "a" }, { kind: "workspaceSchema" }], version: 1 });
    expect(tabs.readStoredTabs(JSON.parse(JSON.stringify(stored)))).toEqual(stored);
    expect(tabs.readStoredTabs({ ...stored, version: 2 })).toBeNull();
    expect(tabs.readStoredTabs("garbage")).toBeNull();
  });

  it("restores the loaded tabs with the stored active one, else the first", () => {
    const loaded = [
      { key: "note:a", state: note("a") },
      { key: "note:b", state: note("b") },
    ];
    expect(tabs.restoredModel(tabs.initialTabModel(), loaded, "note:b").active).toBe("note:b");
    expect(tabs.restoredModel(tabs.initialTabModel(), loaded, "note:gone").active).toBe("note:a");
    expect(tabs.restoredModel(tabs.initialTabModel(), [], "note:a").order).toEqual(["draft:1"]);
    // Text typed into the starting tab while the tabs loaded is kept, and stays in view.
    const typed = tabs.applyDraftChange(tabs.initialTabModel(), "draft:1", { ...tabs.freshTabState().draft, text: "early words" });
    const restored = tabs.restoredModel(typed, loaded, "note:b");
    expect(restored.order).toEqual(["note:a", "note:b", "draft:1"]);
    expect(restored.active).toBe("draft:1");
  });
});

describe("internal links", () => {
  const notes = [
    { sourceId: "1", filePath: "notes/inbox/ideas.md" },
    { sourceId: "2", filePath: "notes/Ideas.md" },
    { sourceId: "3", filePath: "notes/later/ideas.md" },
    { sourceId: "4", filePath: "notes/Café.md" },
  ];

  it("tries the exact path, with .md and under notes/, before a file name", () => {
    expect(tabs.resolveInternalLink("ideas", notes)?.sourceId).toBe("2");
    expect(tabs.resolveInternalLink("./inbox/ideas", notes)?.sourceId).toBe("1");
    expect(
      tabs.resolveInternalLink(
        "ideas",
        notes.filter((n) => n.sourceId !== "2"),
      )?.sourceId,
    ).toBe("1");
    expect(tabs.resolveInternalLink("Cafe\u0301", notes)?.sourceId).toBe("4");
    expect(tabs.resolveInternalLink("  ", notes)).toBeUndefined();
    expect(tabs.resolveInternalLink("nowhere", notes)).toBeUndefined();
  });

  it("offers paths that start with the prefix, with or without notes/, in natural order", () => {
    const paths = ["notes/b10.md", "notes/b2.md", "notes/a.md", "other/b.md"];
    expect(tabs.internalLinkCandidates("B", paths)).toEqual(["notes/b2.md", "notes/b10.md"]);
    expect(tabs.internalLinkCandidates("", paths)).toHaveLength(4);
  });
});

describe("fingerprints", () => {
  it("leave out what the save does not send", () => {
    const doc: EditorDocument = { pipelinePolicy: "Inherit", effectivePipelinePolicy: "Normal", text: "x", title: "  ", folderPath: " notes " };
    expect(fingerprint(doc)).toBe('{"folderPath":"notes","pipelinePolicy":"Inherit","text":"x"}');
    expect(fingerprint({ ...doc, effectivePipelinePolicy: "MemoOnly", sourceType: "WebSnapshot" })).toBe(fingerprint(doc));
  });
});

describe("deleted notes", () => {
  it("close when saved and detach, keeping their text, when not", () => {
    let model = withTabs("a", "b");
    model = tabs.applyDraftChange(model, "note:b", { ...model.states["note:b"].draft, text: "unsaved words" });
    const instance = model.instances["note:b"];
    model = tabs.detachDeletedNotes(model, ["a", "b", "gone"]);
    expect(model.order).toHaveLength(1);
    const key = model.order[0];
    expect(key).toMatch(/^draft:/);
    expect(model.states[key]).toMatchObject({ detached: true, saveStatus: "unsaved", draft: { text: "unsaved words" } });
    expect(model.states[key].draft.sourceId).toBeUndefined();
    expect(model.instances[key]).toBe(instance);
    // It keeps the name it had, not the title the note's file never showed.
    expect(tabs.tabLabel(model.states[key])).toBe("b.md");
  });
});

describe("tabs of notes with the same name", () => {
  const at = (id: string, filePath: string) => note(id, "body", { filePath, title: "Journal Entry 2026-12-17T10:32:08+00:00" });
  const model = (...states: [string, tabs.TabState][]): tabs.TabModel => ({
    ...tabs.initialTabModel(),
    states: Object.fromEntries(states),
    order: states.map(([key]) => key),
    active: states[0][0],
  });

  it.each([
    ["two folders", [at("a", "notes/Untitled.md"), at("b", "notes/garden/Untitled.md"), at("c", "notes/plan.md")], { a: "notes", b: "notes/garden" }],
    ["one name only", [at("a", "notes/a.md"), at("b", "notes/garden/b.md")], {}],
    ["one folder (new notes not saved yet)", [tabs.freshTabState(), tabs.freshTabState()], {}],
  ])("show their folder beside the name: %s", (_name, states, expected) => {
    const keys = states.map((_, index) => ["a", "b", "c"][index]);
    expect(tabs.tabFolders(model(...states.map((state, index) => [keys[index], state] as [string, tabs.TabState])))).toEqual(expected);
  });
});

describe("what the active tab tells the shell", () => {
  it("tells another tab activated from the same tab re-keyed by its first save or a deletion", () => {
    const start = tabs.initialTabModel();
    expect(tabs.activeTabChange(start, start)).toBe("none");
    const saved = tabs.applyNotePersist(start, "draft:1", { ...start.states["draft:1"].draft, sourceId: "x", text: "# X" }, null, "now");
    expect(tabs.activeTabChange(start, saved)).toBe("rekeyed");
    expect(tabs.activeTabFacts(saved)).toEqual({ textEditorSessionKey: "note:x", noteSourceId: "x", selectedFolderPath: "notes" });
    const second = tabs.createNoteTab(saved, "notes/b");
    expect(tabs.activeTabChange(saved, second)).toBe("activated");
    expect(tabs.activeTabFacts(second)).toMatchObject({ noteSourceId: null, selectedFolderPath: "notes/b" });
    const dirty = tabs.applyDraftChange(saved, "note:x", { ...saved.states["note:x"].draft, text: "# X\n\nmore" });
    expect(tabs.activeTabChange(dirty, tabs.detachDeletedNotes(dirty, ["x"]))).toBe("rekeyed");
    // A closed active tab hands over to its neighbour: that is an activation.
    const two = withTabs("a", "b");
    expect(tabs.activeTabChange(two, tabs.closeTab(two, two.active))).toBe("activated");
  });

  it("hands the sidebar the read-back summary, else what was known of the note, else nothing", () => {
    const saved: EditorDocument = {
      ...tabs.freshTabState("notes/a").draft,
      sourceId: "x",
      text: "# X",
      title: "X",
      pipelinePolicy: "MemoOnly",
      effectivePipelinePolicy: "MemoOnly",
    };
    const readBack = {
      sourceId: "x",
      filePath: "notes/a/X.md",
      title: "X",
      sourceType: "JournalEntry",
      pipelinePolicy: "MemoOnly",
      pipelinePolicyState: null,
      updatedAt: "t1",
    };
    expect(tabs.savedNoteOf(saved, readBack, null, "now")).toEqual({
      sourceId: "x",
      filePath: "notes/a/X.md",
      title: "X",
      folderPath: "notes/a",
      sourceType: "JournalEntry",
      pipelinePolicy: "MemoOnly",
      effectivePipelinePolicy: "MemoOnly",
      updatedAt: "t1",
    });
    const known = {
      sourceId: "x",
      filePath: "notes/old/X.md",
      title: "X",
      folderPath: "notes/old",
      sourceType: "ImportedFile",
      pipelinePolicy: "Normal",
      effectivePipelinePolicy: "Normal",
      updatedAt: "t0",
    };
    expect(tabs.savedNoteOf(saved, null, known, "now")).toEqual({
      ...known,
      folderPath: "notes/a",
      pipelinePolicy: "MemoOnly",
      effectivePipelinePolicy: "MemoOnly",
      updatedAt: "now",
    });
    expect(tabs.savedNoteOf(saved, null, null, "now")).toBeNull();
  });
});

describe("the tab strip's scroll buttons", () => {
  it.each([
    [0, 800, 800, { before: false, after: false }],
    [0, 801, 800, { before: false, after: false }],
    [0, 1200, 800, { before: false, after: true }],
    [397, 1200, 800, { before: true, after: true }],
    [399, 1200, 800, { before: true, after: false }],
    [400, 1200, 800, { before: true, after: false }],
  ])("at %d of %d shown in %d: %o", (left, width, client, ends) => {
    expect(tabs.hiddenEnds(left, width, client)).toEqual(ends);
  });

  it("steps by 55 % of the strip, never under 160 pixels", () => {
    expect(tabs.scrollStep(1000)).toBe(550);
    expect(tabs.scrollStep(200)).toBe(160);
  });
});

describe("the close question", () => {
  const fresh = tabs.freshTabState();
  const typed: tabs.TabState = { ...fresh, draft: { ...fresh.draft, text: "some draft text" } };
  const created = (saveStatus: "saved" | "unsaved"): tabs.TabState => ({ ...note("n", "some draft text"), saveStatus });
  it.each([
    ["typed and never saved", typed, typed, { ask: true, createdMeanwhile: null }],
    ["untouched", fresh, fresh, { ask: false, createdMeanwhile: null }],
    ["saved by the save that settled", typed, created("saved"), { ask: false, createdMeanwhile: null }],
    ["created by that save, typed on meanwhile", typed, created("unsaved"), { ask: true, createdMeanwhile: "n" }],
    ["a note of before, unsaved", created("unsaved"), created("unsaved"), { ask: true, createdMeanwhile: null }],
  ])("%s", (_name, before, after, expected) => {
    expect(tabs.closeQuestion(before, after)).toEqual(expected);
  });
});

describe("a note changed by another program", () => {
  const summary = (text: string, extra: Partial<tabs.NoteSummary> = {}): tabs.NoteSummary => ({
    sourceId: "a",
    sourceType: "JournalEntry",
    title: "a",
    filePath: "notes/a.md",
    pipelinePolicy: "Normal",
    body: text,
    ...extra,
  });
  const typed = (model: tabs.TabModel, text: string) => tabs.applyDraftChange(model, "note:a", { ...model.states["note:a"].draft, text });

  it("a saved tab takes the file's text; the same text or a rename only moves it along", () => {
    let model = withTabs("a");
    model = tabs.applyOutsideVersion(model, summary("body\n\n", { filePath: "notes/renamed.md" }));
    expect(model.states["note:a"].draft).toMatchObject({ text: "body", filePath: "notes/renamed.md" });
    expect(model.states["note:a"].revision).toBeUndefined();
    model = tabs.applyOutsideVersion(model, summary("body\nand a line from the shell\n", { filePath: "notes/renamed.md" }));
    const state = model.states["note:a"];
    expect(state).toMatchObject({ saveStatus: "saved", revision: 1 });
    expect(state.outside).toBeUndefined();
    expect(state.draft.text).toBe("body\nand a line from the shell\n");
    expect(state.lastSavedFingerprint).toBe(fingerprint(state.draft));
  });

  it("unsaved edits stay, beside the file's version, until the user picks one", () => {
    const conflicted = tabs.applyOutsideVersion(typed(withTabs("a"), "body and mine"), summary("body and theirs"));
    expect(conflicted.states["note:a"]).toMatchObject({ saveStatus: "unsaved", draft: { text: "body and mine" }, outside: { text: "body and theirs" } });
    // A second outside edit replaces the file's version; the edits stay.
    const again = tabs.applyOutsideVersion(conflicted, summary("body and theirs, twice"));
    expect(again.states["note:a"]).toMatchObject({ draft: { text: "body and mine" }, outside: { text: "body and theirs, twice" } });

    const mine = tabs.resolveOutsideVersion(again, "note:a", "mine").states["note:a"];
    expect(mine).toMatchObject({ saveStatus: "unsaved", draft: { text: "body and mine" }, outside: undefined });
    // The next save writes over what the file holds now.
    expect(mine.lastSavedFingerprint).toBe(fingerprint(again.states["note:a"].outside!));

    const file = tabs.resolveOutsideVersion(again, "note:a", "file").states["note:a"];
    expect(file).toMatchObject({ saveStatus: "saved", draft: { text: "body and theirs, twice" }, outside: undefined, revision: 1 });
  });

  it("edits that already match the file, or a file back to the saved text, leave nothing to pick", () => {
    const same = tabs.applyOutsideVersion(typed(withTabs("a"), "the same"), summary("the same\n"));
    expect(same.states["note:a"]).toMatchObject({ saveStatus: "saved", revision: 1 });
    expect(same.states["note:a"].outside).toBeUndefined();
    const conflicted = tabs.applyOutsideVersion(typed(withTabs("a"), "mine"), summary("theirs"));
    const back = tabs.applyOutsideVersion(conflicted, summary("body"));
    expect(back.states["note:a"]).toMatchObject({ saveStatus: "unsaved", draft: { text: "mine" } });
    expect(back.states["note:a"].outside).toBeUndefined();
  });

  it("a note deleted outside keeps its tab and text, detached, even when saved", () => {
    const model = tabs.detachDeletedNotes(withTabs("a", "b"), ["a"], true);
    const key = model.order[0];
    expect(key).toMatch(/^draft:/);
    expect(model.states[key]).toMatchObject({ detached: true, saveStatus: "unsaved", draft: { text: "body" } });
    // Deleted in the program itself, a saved tab closes.
    expect(tabs.detachDeletedNotes(withTabs("a", "b"), ["a"]).order).toEqual(["note:b"]);
  });
});

describe("unsaved text kept for a page loaded again", () => {
  it("comes back into the note's tab, as a new note, and detached when its note is gone", () => {
    let model = withTabs("a", "b");
    model = tabs.applyDraftChange(model, "note:a", { ...model.states["note:a"].draft, text: "a typed" });
    model = tabs.applyDraftChange(model, "note:b", { ...model.states["note:b"].draft, text: "b typed" });
    model = tabs.createNoteTab(model);
    const fresh = model.active;
    model = tabs.applyDraftChange(model, fresh, { ...model.states[fresh].draft, text: "# New\n\nnever saved" });
    // What the storage hands back after a reload, read as stored.
    const stored = tabs.readStoredDrafts(JSON.parse(JSON.stringify(tabs.storedDrafts(model))));
    expect(stored.map((d) => d.key)).toEqual(["note:a", "note:b", fresh]);

    // The page again: note a loads, note b is gone, the starting tab untouched.
    const reloaded = tabs.restoredModel(tabs.initialTabModel(), [{ key: "note:a", state: note("a") }], "note:a");
    const back = tabs.withStoredDrafts(reloaded, stored);
    expect(back.order).toHaveLength(3);
    expect(back.states["note:a"]).toMatchObject({ saveStatus: "unsaved", draft: { text: "a typed", filePath: "notes/a.md" } });
    const others = back.order.filter((key) => key !== "note:a").map((key) => back.states[key]);
    expect(others.map((s) => [s.draft.text, s.detached === true, s.draft.sourceId, tabs.tabLabel(s)])).toEqual([
      ["b typed", true, undefined, "b.md"],
      ["# New\n\nnever saved", false, undefined, "New"],
    ]);
    // Saved and untouched tabs keep nothing.
    expect(tabs.storedDrafts(tabs.initialTabModel())).toEqual([]);
    expect(tabs.storedDrafts(withTabs("a"))).toEqual([]);
  });

  it("reads nothing from what is not its record", () => {
    for (const value of [null, "text", { key: "note:a" }, [{ key: "note:a", draft: { text: 1 } }], [{ key: 2, draft: {} }]]) {
      expect(tabs.readStoredDrafts(value)).toEqual([]);
    }
  });
});
