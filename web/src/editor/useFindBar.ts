import { EditorSelection } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { useCallback, useRef, useState, type RefObject } from "react";
import * as md from "./markdownCommands";
import { setSearchMarks } from "./surfaceExtensions";

export type FindBar = { mode: "find" | "replace"; query: string; replacement: string } | null;

// Find and replace in the editor: the bar's state, the marks of the matches,
// and replacing the current match or every one.
export function useFindBar(viewRef: RefObject<EditorView | null>, readOnly: () => boolean) {
  const [findBar, setFindBar] = useState<FindBar>(null);
  const findBarRef = useRef<FindBar>(null);
  // eslint-disable-next-line react-hooks/refs -- keeps the latest value for callbacks and effects that outlive this render
  findBarRef.current = findBar;
  const queryInput = useRef<HTMLInputElement>(null);

  // Searching marks every match, selects the active one and centres it.
  const search = useCallback(
    (query: string, direction: "next" | "previous" | "current") => {
      const view = viewRef.current;
      if (view === null) return;
      const matches = md.findMatches(view.state.doc.toString(), query);
      if (matches.length === 0) {
        view.dispatch({ effects: setSearchMarks.of({ matches: [], active: -1 }) });
        return;
      }
      const active = md.activeMatchIndex(matches, view.state.selection.main.from, direction);
      view.dispatch({
        selection: EditorSelection.single(matches[active].from, matches[active].to),
        effects: [setSearchMarks.of({ matches, active }), EditorView.scrollIntoView(matches[active].from, { y: "center" })],
      });
    },
    [viewRef],
  );

  const openFind = useCallback((mode: "find" | "replace") => {
    setFindBar((bar) => ({ mode, query: bar?.query ?? "", replacement: bar?.replacement ?? "" }));
    requestAnimationFrame(() => {
      queryInput.current?.focus();
      queryInput.current?.select();
    });
    return true;
  }, []);

  const closeFind = useCallback(() => {
    setFindBar(null);
    const view = viewRef.current;
    view?.dispatch({ effects: setSearchMarks.of({ matches: [], active: -1 }) });
    view?.focus();
  }, [viewRef]);

  const replaceCurrent = useCallback(() => {
    const view = viewRef.current;
    const bar = findBarRef.current;
    if (view === null || bar === null || readOnly() || bar.query === "") return;
    const matches = md.findMatches(view.state.doc.toString(), bar.query);
    if (matches.length === 0) return;
    const current = matches[md.activeMatchIndex(matches, view.state.selection.main.from, "current")];
    view.dispatch({ changes: { from: current.from, to: current.to, insert: bar.replacement }, userEvent: "input.replace" });
    const after = current.from + bar.replacement.length;
    const next = md.findMatches(view.state.doc.toString(), bar.query);
    if (next.length === 0) {
      view.dispatch({ selection: { anchor: after }, effects: setSearchMarks.of({ matches: [], active: -1 }) });
      return;
    }
    const following = next.findIndex((m) => m.from >= after);
    const active = following >= 0 ? following : 0;
    view.dispatch({ selection: EditorSelection.single(next[active].from, next[active].to), effects: setSearchMarks.of({ matches: next, active }) });
  }, [viewRef, readOnly]);

  const replaceAll = useCallback(() => {
    const view = viewRef.current;
    const bar = findBarRef.current;
    if (view === null || bar === null || readOnly() || bar.query === "") return;
    const matches = md.findMatches(view.state.doc.toString(), bar.query);
    if (matches.length === 0) return;
    view.dispatch({ changes: md.replaceAllChanges(matches, bar.replacement), userEvent: "input.replace" });
    const remaining = md.findMatches(view.state.doc.toString(), bar.query);
    view.dispatch({
      ...(remaining.length > 0 ? { selection: EditorSelection.single(remaining[0].from, remaining[0].to) } : {}),
      effects: setSearchMarks.of({ matches: remaining, active: remaining.length > 0 ? 0 : -1 }),
    });
  }, [viewRef, readOnly]);

  return { findBar, setFindBar, queryInput, search, openFind, closeFind, replaceCurrent, replaceAll };
}

export type FindBarState = ReturnType<typeof useFindBar>;
