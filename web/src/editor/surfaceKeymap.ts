import { indentLess } from "@codemirror/commands";
import { EditorSelection, type StateCommand } from "@codemirror/state";
import type { KeyBinding } from "@codemirror/view";
import type { RefObject } from "react";
import type { EditorSurfaceProps } from "./surfaceProps";
import * as md from "./markdownCommands";
import { requestRecall } from "./recall/editorRecall";

// The editor's own keys: formatting, find and replace, save, Recall, list and
// fence continuation, indentation, and leaving a multiple selection.
export function surfaceKeyBindings(
  propsRef: RefObject<EditorSurfaceProps>,
  composing: RefObject<boolean>,
  openFind: (mode: "find" | "replace") => boolean,
): KeyBinding[] {
  const whenEditable =
    (command: StateCommand): StateCommand =>
    (target) =>
      !propsRef.current.readOnly && command(target);
  return [
    { key: "Mod-b", run: whenEditable(md.toggleBold) },
    { key: "Mod-i", run: whenEditable(md.toggleItalic) },
    { key: "Mod-k", run: whenEditable(md.insertLink) },
    { key: "Mod-f", run: () => !composing.current && openFind("find"), preventDefault: true },
    { key: "Mod-r", run: () => !composing.current && openFind("replace"), preventDefault: true },
    {
      key: "Mod-s",
      preventDefault: true,
      run: () => {
        if (composing.current || propsRef.current.readOnly) return true;
        propsRef.current.onExplicitSave();
        return true;
      },
    },
    {
      key: "Mod-Shift-k",
      run: (view) => {
        const { onManualRecall, onManualRecallUnavailable } = propsRef.current;
        if (composing.current || propsRef.current.readOnly || onManualRecall === undefined) return false;
        requestRecall(view, onManualRecall, onManualRecallUnavailable);
        return true;
      },
    },
    { key: "Enter", run: whenEditable((target) => md.newlineAfterFence(target) || md.continueList(target)) },
    {
      key: "Tab",
      run: whenEditable(md.indentTab),
      shift: whenEditable((target) => (target.state.selection.ranges.length > 1 ? indentLess(target) : md.outdentListLine(target))),
    },
    {
      key: "ArrowUp",
      run: (view) => {
        if (view.state.selection.ranges.length < 2) return false;
        const head = view.state.selection.ranges[0].head;
        view.dispatch({ selection: EditorSelection.cursor(head) });
        return false;
      },
    },
    {
      key: "ArrowDown",
      run: (view) => {
        const ranges = view.state.selection.ranges;
        if (ranges.length < 2) return false;
        view.dispatch({ selection: EditorSelection.cursor(ranges[ranges.length - 1].head) });
        return false;
      },
    },
  ];
}
