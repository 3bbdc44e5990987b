import { EditorSelection, EditorState, type StateCommand } from "@codemirror/state";
import { describe, expect, it } from "vitest";
import * as md from "./markdownCommands";

// Runs a command on a text whose "|" marks the cursor (or "[" and "]" a selection)
// and answers the new text with the same marks.
function run(command: StateCommand, marked: string): string {
  let doc = marked;
  let anchor: number;
  let head: number;
  if (doc.includes("|")) {
    anchor = head = doc.indexOf("|");
    doc = doc.replace("|", "");
  } else {
    anchor = doc.indexOf("[");
    doc = doc.replace("[", "");
    head = doc.indexOf("]");
    doc = doc.replace("]", "");
  }
  let state = EditorState.create({ doc, selection: EditorSelection.single(anchor, head) });
  command({ state, dispatch: (tr) => (state = tr.state) });
  const { from, to, empty } = state.selection.main;
  const text = state.doc.toString();
  return empty ? text.slice(0, from) + "|" + text.slice(from) : text.slice(0, from) + "[" + text.slice(from, to) + "]" + text.slice(to);
}

describe("list continuation on Enter", () => {
  it.each([
    ["- [x] done|", "- [x] done\n- [ ] |"],
    ["  - [ ] |", "|"],
    ["- [X]|", "|"],
    ["* item|", "* item\n* |"],
    ["-  |", "|"],
    ["9. nine|", "9. nine\n10. |"],
    ["  3. |", "|"],
    ["> quoted|", "> quoted\n> |"],
    [">> |", "|"],
  ])("%j becomes %j", (before, after) => {
    expect(run(md.continueList, before)).toBe(after);
  });

  it("leaves plain lines to the default Enter", () => {
    let state = EditorState.create({ doc: "plain" });
    expect(md.continueList({ state, dispatch: (tr) => (state = tr.state) })).toBe(false);
  });
});

describe("wrappers", () => {
  it.each([
    ["[**bold**]", "[bold]"],
    ["**[bold]**", "[bold]"],
    ["[plain]", "**[plain]**"],
    ["**|**", "|"],
    ["a|b", "a**|**b"],
  ])("bold of %j gives %j", (before, after) => {
    expect(run(md.toggleBold, before)).toBe(after);
  });

  it("links, tables, rules and colours insert their templates", () => {
    expect(run(md.insertLink, "[site]")).toBe("[site]([url])");
    expect(run(md.insertLink, "|")).toBe("[[text]](url)");
    expect(run(md.insertHorizontalRule, "text|")).toBe("text\n---\n|");
    expect(run(md.insertHorizontalRule, "|")).toBe("---\n|");
    expect(run(md.applyFontColor("#e53935"), "[red]")).toBe('<span style="color: #e53935">[red]</span>');
    expect(run(md.insertTable, "|").startsWith("| Header 1 | Header 2 | Header 3 |\n| --- | --- | --- |\n")).toBe(true);
  });

  it("internal links drop line breaks and closing brackets, and name the label only when it differs", () => {
    expect(md.internalLinkText("notes/a.md", "a label")).toBe("[[notes/a.md|a label]]");
    expect(md.internalLinkText(" notes/a]].md\n", "notes/a.md")).toBe("[[notes/a.md]]");
    expect(md.internalLinkText("  ", "x")).toBeNull();
  });

  it("typing ~ or * around a selection wraps it", () => {
    const state = EditorState.create({ doc: "word", selection: EditorSelection.single(0, 4) });
    expect(md.wrapSelectionOnType(state, "~")?.state.doc.toString()).toBe("~~word~~");
    expect(md.wrapSelectionOnType(state, "*")?.state.doc.toString()).toBe("**word**");
    expect(md.wrapSelectionOnType(EditorState.create({ doc: "word" }), "*")).toBeNull();
  });
});

describe("Tab on list lines", () => {
  it("indents the whole list line and Shift-Tab takes it back", () => {
    expect(run(md.indentTab, "- it|em")).toBe("    - it|em");
    expect(run(md.outdentListLine, "    - it|em")).toBe("- it|em");
    expect(run(md.indentTab, "pl|ain")).toBe("pl    |ain");
  });
});

describe("find", () => {
  it("ignores letter case but not accents, and never overlaps", () => {
    expect(md.findMatches("Café cafe CAFE", "CAFE").map((m) => m.from)).toEqual([5, 10]);
    expect(md.findMatches("aaaa", "aa")).toEqual([{ from: 0, to: 2 }, { from: 2, to: 4 }]);
    expect(md.findMatches("abc", "")).toEqual([]);
  });

  it("picks the active match for each direction, wrapping at the ends", () => {
    const matches = [{ from: 0, to: 2 }, { from: 5, to: 7 }, { from: 10, to: 12 }];
    expect(md.activeMatchIndex(matches, 1, "next")).toBe(1);
    expect(md.activeMatchIndex(matches, 11, "next")).toBe(0);
    expect(md.activeMatchIndex(matches, 3, "next")).toBe(1);
    expect(md.activeMatchIndex(matches, 0, "previous")).toBe(2);
    expect(md.activeMatchIndex(matches, 8, "previous")).toBe(1);
    expect(md.activeMatchIndex(matches, 8, "current")).toBe(2);
    expect(md.activeMatchIndex(matches, 13, "current")).toBe(0);
  });

  it("large-document mode starts above 5000 lines", () => {
    expect(md.isLargeDocument(0, 5001)).toBe(true);
    expect(md.isLargeDocument(500_000, 5000)).toBe(false);
    expect(md.isLargeDocument(500_001, 1)).toBe(true);
  });
});
