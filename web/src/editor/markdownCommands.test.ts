import { EditorSelection, EditorState, type StateCommand, type Transaction } from "@codemirror/state";
import { describe, expect, it } from "vitest";
import * as md from "./markdownCommands";
import { isLargeDoc, isLargeText } from "./surfaceExtensions";

// Runs a command on a text whose "|" (or the given mark) marks the cursor (or
// "[" and "]" a selection) and answers the new text with the same marks.
function run(command: StateCommand, marked: string, caret = "|"): string {
  let doc = marked;
  let anchor: number;
  let head: number;
  if (doc.includes(caret)) {
    anchor = head = doc.indexOf(caret);
    doc = doc.replace(caret, "");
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
  return empty ? text.slice(0, from) + caret + text.slice(from) : text.slice(0, from) + "[" + text.slice(from, to) + "]" + text.slice(to);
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

describe("block inserts", () => {
  const table = md.TABLE_TEMPLATE;
  // "^" marks the cursor: tables are full of "|".
  it.each([
    ["after a list item and Enter", "- plan ahead\n- ^", `- plan ahead\n\n${table}^`],
    ["after an empty task item", "- [ ] plan\n- [ ] ^", `- [ ] plan\n\n${table}^`],
    ["on the line below text", "text\n^", `text\n\n${table}^`],
    ["at the end of a text line", "text^", `text\n\n${table}^`],
    ["inside a line", "one^two", `one\n\n${table}^\ntwo`],
    ["below a blank line", "text\n\n^", `text\n\n${table}^`],
    ["above text", "^\nnext", `${table}^\nnext`],
    ["at the start of the text", "^", `${table}^`],
  ])("a table %s stands apart from the text around it", (_name, before, after) => {
    expect(run(md.insertTable, before, "^")).toBe(after);
  });

  it("a rule below a text line is never read as that line's underline", () => {
    expect(run(md.insertHorizontalRule, "text|")).toBe("text\n\n---\n|");
    expect(run(md.insertHorizontalRule, "text\n|")).toBe("text\n\n---\n|");
    expect(run(md.insertHorizontalRule, "text\n\n|")).toBe("text\n\n---\n|");
  });
});

describe("fenced code", () => {
  // Types the text character by character, as the keyboard does, through the
  // fence alignment and Enter of the editor.
  function type(keys: string): string {
    let state = EditorState.create({ doc: "", extensions: [md.closingFenceAlignment] });
    const dispatch = (tr: Transaction) => (state = tr.state);
    for (const key of keys) {
      if (key === "\n") {
        if (md.newlineAfterFence({ state, dispatch })) continue;
        // The code's own Enter: the indentation of the line above, one more after ":".
        const line = state.doc.lineAt(state.selection.main.head);
        const indent = /^\s*/.exec(line.text)![0] + (line.text.endsWith(":") ? "    " : "");
        state = state.update(state.replaceSelection(`\n${indent}`), { userEvent: "input" }).state;
      } else {
        state = state.update(state.replaceSelection(key), { userEvent: "input.type" }).state;
      }
    }
    return state.doc.toString();
  }

  it("a closing fence typed in indented code closes the block at the fence's indentation", () => {
    expect(type("```python\ndef review(week):\nreturn week.notes\n```\n\nThe score")).toBe(
      "```python\ndef review(week):\n    return week.notes\n```\n\nThe score",
    );
    expect(type("- item\n  ~~~~\ncode:\n~~~~\nnext")).toBe("- item\n  ~~~~\n  code:\n  ~~~~\n  next");
  });

  it.each([
    ["a shorter fence", "````\n    ```"],
    ["the other marker", "```\n    ~~~"],
    ["backticks after other text", "```\n    x ```"],
    ["no open block", "text\n    ```"],
  ])("%s is left where it was typed", (_name, keys) => {
    expect(type(keys)).toBe(keys);
  });

  it("only a closed fence's line ends at its indentation on Enter", () => {
    const doc = "  ```\n  code\n  ```";
    expect(run(md.newlineAfterFence, `${doc}^`, "^")).toBe(`${doc}\n  ^`);
    expect(run(md.newlineAfterFence, "  ```^", "^")).toBe("  ```^");
    expect(md.openFenceAbove(EditorState.create({ doc: "```\na\n```\n```js\nb" }).doc, 5)).toEqual({ indent: "", marker: "```" });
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
    expect(md.findMatches("aaaa", "aa")).toEqual([
      { from: 0, to: 2 },
      { from: 2, to: 4 },
    ]);
    expect(md.findMatches("abc", "")).toEqual([]);
  });

  it("picks the active match for each direction, wrapping at the ends", () => {
    const matches = [
      { from: 0, to: 2 },
      { from: 5, to: 7 },
      { from: 10, to: 12 },
    ];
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

  // A file of n lines ends with a line break; the editor holds one more, empty, line.
  it.each([
    ["5,000 lines, each ending with a break", "x\n".repeat(5000), false],
    ["5,000 lines, the last without a break", "x\n".repeat(4999) + "x", false],
    ["5,001 lines", "x\n".repeat(5001), true],
    ["5,000 lines and a blank one", "x\n".repeat(5000) + "\n", true],
  ])("%s", (_, text, large) => {
    expect(isLargeText(text)).toBe(large);
    expect(isLargeDoc(EditorState.create({ doc: text }).doc)).toBe(large);
  });
});
