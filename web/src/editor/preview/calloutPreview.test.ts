// @vitest-environment jsdom
import { EditorState } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { continueList } from "../markdownCommands";
import { livePreview, type PreviewLabels, type PreviewServices } from "./preview";

const services: PreviewServices = {
  labels: () => ({ callout: { note: "Note", tip: "Tip", important: "Important", warning: "Warning", caution: "Caution" } }) as unknown as PreviewLabels,
  isEditable: () => true,
  openUrl: () => {},
  openInternalLink: () => {},
  loadLocalImage: () => Promise.reject(new Error("none")),
  loadRemoteImage: () => Promise.reject(new Error("none")),
  resolveRelativeImage: () => null,
};

let view: EditorView | null = null;
afterEach(() => {
  view?.destroy();
  view = null;
  vi.restoreAllMocks();
});

// The page here lays nothing out: a text range has no boxes.
beforeAll(() => {
  Range.prototype.getClientRects = () => ({ length: 0, item: () => null, [Symbol.iterator]: [][Symbol.iterator] }) as unknown as DOMRectList;
  Range.prototype.getBoundingClientRect = () => new DOMRect();
});

function open(doc: string, line = 1): EditorView {
  view = new EditorView({
    parent: document.body.appendChild(document.createElement("div")),
    state: EditorState.create({ doc, extensions: livePreview(services, () => false) }),
  });
  view.dispatch({ selection: { anchor: view.state.doc.line(line).from } });
  return view;
}

// What the editor shows, line by line: a box as "[box: its text]".
function shown(editor: EditorView): string[] {
  return [...editor.contentDOM.children].map((node) =>
    node.classList.contains("cm-preview-callout") ? `[box: ${node.textContent}]` : (node.textContent ?? ""),
  );
}

describe("a callout in the live preview", () => {
  it.each([
    ["> [!note]\n> A callout.\n\nafter", 4, ["[box: NoteA callout.]", "", "after"]],
    ["> [!NOTE] Title\n>\n> A callout.\n\nafter", 5, ["[box: NoteTitleA callout.]", "", "after"]],
    // Another name of a kind is a box once a callout of the five kinds turns the boxes on.
    ["> [!tip]\n> one\n\n> [!info]\n> A callout.\n\nafter", 7, ["[box: Tipone]", "", "[box: NoteA callout.]", "", "after"]],
    // Being edited, it is quote lines: each hides its marker but the caret's own.
    ["> [!note]\n> A callout.\n\nafter", 1, ["> [!note]", "A callout.", "", "after"]],
    ["> [!NOTE] Title\n>\n> A callout.\n\nafter", 2, ["[!NOTE] Title", ">", "A callout.", "", "after"]],
    // A file written with CRLF line ends reads the same.
    ["> [!note]\r\n> A callout.\r\n\r\nafter", 4, ["[box: NoteA callout.]", "", "after"]],
    ["> [!note]\r\n> A callout.\r\n\r\nafter", 1, ["> [!note]", "A callout.", "", "after"]],
  ])("%j with the caret on line %i", (doc, line, lines) => {
    expect(shown(open(doc, line))).toEqual(lines);
  });

  it("typed line by line, shows no marker but the caret's, then becomes the box", () => {
    const editor = open("");
    const type = (text: string) => {
      for (const ch of text) {
        const at = editor.state.selection.main.head;
        editor.dispatch({ changes: { from: at, insert: ch }, selection: { anchor: at + 1 }, userEvent: "input.type" });
      }
    };
    const enter = () => continueList(editor);
    type("> [!note]");
    enter();
    type("A callout.");
    expect(shown(editor)).toEqual(["[!note]", "> A callout."]);
    enter();
    expect(shown(editor)).toEqual(["[!note]", "A callout.", "> "]);
    // Enter on the empty quote line ends the callout.
    enter();
    expect(shown(editor)).toEqual(["[box: NoteA callout.]", ""]);
    type("after");
    expect(shown(editor)).toEqual(["[box: NoteA callout.]", "after"]);
  });

  function press(editor: EditorView, key: string) {
    editor.contentDOM.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }));
  }
  function caret(editor: EditorView): [number, number] {
    const head = editor.state.selection.main.head;
    const line = editor.state.doc.lineAt(head);
    return [line.number, head - line.from];
  }

  const callout = "before\n> [!note] Title\n>\n> first\n> second\nafter\n\nlast";
  it.each([
    // From the line next to the box: into its last or first line, at the same column.
    ["ArrowUp", 6, 3, [5, 3]],
    ["ArrowDown", 1, 3, [2, 3]],
    // The column past the line's end: its end.
    ["ArrowUp", 6, 5, [5, 5]],
    ["ArrowDown", 1, 6, [2, 6]],
    // Not next to the box, or moving away from it: the keys are left to the editor.
    ["ArrowUp", 8, 0, [8, 0]],
    ["ArrowDown", 6, 2, [6, 2]],
    ["ArrowUp", 1, 2, [1, 2]],
  ] as const)("%s from line %i column %i puts the caret at %j", (key, line, column, at) => {
    const editor = open(callout, line);
    editor.dispatch({ selection: { anchor: editor.state.doc.line(line).from + column } });
    press(editor, key);
    expect(caret(editor)).toEqual(at);
    // Opened, the callout is its lines, the caret's own with its marker.
    const opened = ["before", "[!note] Title", "", "first", "second", "after", "", "last"];
    if (at[0] !== line) expect(shown(editor)).toEqual(opened.map((text, n) => (n + 1 === at[0] ? editor.state.doc.line(n + 1).text : text)));
    else expect(shown(editor)[1]).toBe("[box: NoteTitlefirst\nsecond]");
  });

  it("with a selection, steps no caret into the box", () => {
    const editor = open(callout, 6);
    editor.dispatch({ selection: { anchor: editor.state.doc.line(6).from, head: editor.state.doc.line(6).to } });
    press(editor, "ArrowUp");
    expect(editor.state.selection.main.empty).toBe(false);
    expect(shown(editor)[1]).toBe("[box: NoteTitlefirst\nsecond]");
  });

  function pressOn(editor: EditorView, part: string) {
    const node = editor.contentDOM.querySelector(part)!;
    node.dispatchEvent(new MouseEvent("mousedown", { button: 0, bubbles: true, cancelable: true, clientX: 1, clientY: 1 }));
  }

  it("a press on the box's head opens it with the caret at the opening line's end", () => {
    const editor = open(callout, 8);
    pressOn(editor, ".cm-preview-callout__title");
    expect(caret(editor)).toEqual([2, "> [!note] Title".length]);
    expect(shown(editor).slice(1, 5)).toEqual(["> [!note] Title", "", "first", "second"]);
  });

  it("a press on the body opens it at the line pressed, else at the body's first line", () => {
    const editor = open(callout, 8);
    // Where the page cannot tell the character under the pointer: the body's first line.
    pressOn(editor, ".cm-preview-callout__body");
    expect(caret(editor)).toEqual([4, "> first".length]);
    expect(shown(editor)[3]).toBe("> first");

    editor.dispatch({ selection: { anchor: editor.state.doc.length } });
    const text = editor.contentDOM.querySelector(".cm-preview-callout__body")!.firstChild!;
    const range = document.createRange();
    range.setStart(text, "first\nse".length);
    document.caretRangeFromPoint = () => range;
    try {
      pressOn(editor, ".cm-preview-callout__body");
    } finally {
      delete (document as Partial<Document>).caretRangeFromPoint;
    }
    expect(caret(editor)).toEqual([5, "> second".length]);
    expect(shown(editor)[4]).toBe("> second");
  });
});
