// @vitest-environment jsdom
import { EditorState } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { afterEach, describe, expect, it } from "vitest";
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
});
