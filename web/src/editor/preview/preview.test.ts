import { EditorSelection, EditorState } from "@codemirror/state";
import { EditorView, type DecorationSet } from "@codemirror/view";
import { describe, expect, it } from "vitest";
import { livePreview, type PreviewLabels, type PreviewServices } from "./preview";
import { TableWidget } from "./tableWidget";

const services: PreviewServices = {
  labels: () => ({}) as PreviewLabels,
  isEditable: () => true,
  openUrl: () => {},
  openInternalLink: () => {},
  loadLocalImage: () => Promise.reject(new Error("none")),
  loadRemoteImage: () => Promise.reject(new Error("none")),
  resolveRelativeImage: () => null,
};

// The table sources drawn as grids for a state of the preview.
function grids(state: EditorState): string[] {
  const sources: string[] = [];
  for (const source of state.facet(EditorView.decorations)) {
    if (typeof source === "function") continue;
    (source as DecorationSet).between(0, state.doc.length, (_from, _to, decoration) => {
      const widget = decoration.spec.widget;
      if (widget instanceof TableWidget) sources.push(widget.source);
    });
  }
  return sources;
}

const text = "# Table test\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\nbelow";
const at = (needle: string) => text.indexOf(needle);

describe("a table in the live preview", () => {
  it.each([
    ["the caret on its first line", EditorSelection.cursor(at("| a"))],
    ["the caret at the end of its last line", EditorSelection.cursor(at(" 2 |") + 4)],
    ["a selection from the heading into it", EditorSelection.range(0, at("|---"))],
    ["a selection from below into it", EditorSelection.range(text.length, at("| 1"))],
  ])("stays text with %s", (_name, range) => {
    const state = EditorState.create({ doc: text, selection: EditorSelection.create([range]), extensions: livePreview(services, () => false) });
    expect(grids(state)).toEqual([]);
  });

  it("becomes the grid when the caret leaves it, and text again when it comes back", () => {
    let state = EditorState.create({ doc: text, selection: { anchor: at(" 2 |") + 4 }, extensions: livePreview(services, () => false) });
    expect(grids(state)).toEqual([]);
    // Enter at the end of the last row, as typed: the caret is below the table.
    state = state.update({ changes: { from: state.selection.main.head, insert: "\n" }, selection: { anchor: state.selection.main.head + 1 } }).state;
    expect(grids(state)).toEqual(["| a | b |\n|---|---|\n| 1 | 2 |"]);
    state = state.update({ selection: { anchor: at("| a") + 2 } }).state;
    expect(grids(state)).toEqual([]);
    // Another selection range inside it keeps it text while the main one is elsewhere.
    state = EditorState.create({ doc: state.doc, extensions: [EditorState.allowMultipleSelections.of(true), livePreview(services, () => false)] });
    expect(grids(state)).toHaveLength(1);
    state = state.update({ selection: EditorSelection.create([EditorSelection.cursor(0), EditorSelection.cursor(at("| 1"))], 0) }).state;
    expect(grids(state)).toEqual([]);
  });
});
