import { defaultKeymap, history, historyKeymap } from "@codemirror/commands";
import { indentUnit } from "@codemirror/language";
import { EditorState, type Extension } from "@codemirror/state";
import { drawSelection, EditorView, keymap, lineNumbers, rectangularSelection } from "@codemirror/view";
import { useCallback, useEffect, useRef, useState, type RefObject } from "react";
import { textChange } from "./document";
import * as md from "./markdownCommands";
import { macroSupport } from "./preview/macroSupport";
import { livePreview, resetPreview } from "./preview/preview";
import { exposeEditorForAutomation, usePreviewServices } from "./preview/services";
import { recallContextAt } from "./recall/editorRecall";
import { isLargeDoc, isLargeText, markdownSupport, searchMarks, surfaceLabels } from "./surfaceExtensions";
import { surfaceKeyBindings } from "./surfaceKeymap";
import type { EditorSurfaceProps, SurfaceMenu } from "./surfaceProps";
import type { SurfaceCompartments } from "./useDisplayToggles";

interface ViewOptions {
  viewRef: RefObject<EditorView | null>;
  compartments: SurfaceCompartments;
  propsRef: RefObject<EditorSurfaceProps>;
  value: string;
  readOnly: boolean;
  // Line numbers when the view is built.
  numbers: boolean;
  openFind(mode: "find" | "replace"): boolean;
  openMenu(menu: SurfaceMenu): void;
  // The document became read-only: menus and dialogs over it close.
  onReadOnly(): void;
  // The element that says how the keys work in the editor.
  descriptionId: string;
}

// The CodeMirror view inside `host`: built once with its key bindings, input
// rules and event handlers, then kept in step with the value, the read-only
// flag and the size of the document (a large one is plain text).
export function useCodeMirrorView(host: RefObject<HTMLDivElement | null>, options: ViewOptions) {
  const { viewRef, compartments, propsRef, value, readOnly, numbers, openFind, openMenu, onReadOnly, descriptionId } = options;
  const reported = useRef(value);
  const composing = useRef(false);
  const compositionTimer = useRef<number | null>(null);
  const previewServices = usePreviewServices(propsRef);
  const [large, setLarge] = useState(() => isLargeText(value));

  const evaluateLarge = useCallback((view: EditorView) => {
    const isLarge = isLargeDoc(view.state.doc);
    setLarge((was) => (was === isLarge ? was : isLarge));
  }, []);

  // The view lives as long as the component: a change of document key keeps it.
  useEffect(() => {
    const parent = host.current;
    if (parent === null) return;
    const c = compartments;
    const keys = surfaceKeyBindings(propsRef, composing, openFind);
    const macros = macroSupport(() => composing.current);
    const extensions: Extension[] = [
      history(),
      indentUnit.of("    "),
      EditorState.allowMultipleSelections.of(true),
      drawSelection(),
      rectangularSelection({ eventFilter: (event) => event.altKey && event.metaKey }),
      keymap.of(keys),
      md.closingFenceAlignment,
      EditorView.inputHandler.of((view, _from, _to, text) => {
        if (propsRef.current.readOnly || (text !== "*" && text !== "~")) return false;
        const transaction = md.wrapSelectionOnType(view.state, text);
        if (transaction === null) return false;
        view.dispatch(transaction);
        return true;
      }),
      keymap.of([...defaultKeymap, ...historyKeymap]),
      c.large.of(markdownSupport(isLargeText(propsRef.current.value))),
      c.preview.of(isLargeText(propsRef.current.value) ? [] : livePreview(previewServices, () => composing.current)),
      macros.extension,
      searchMarks,
      c.wrap.of(EditorView.lineWrapping),
      c.numbers.of(numbers ? lineNumbers() : []),
      c.editable.of([EditorView.editable.of(!propsRef.current.readOnly), EditorState.readOnly.of(propsRef.current.readOnly)]),
      c.labels.of(surfaceLabels(propsRef.current.ariaLabel, descriptionId, propsRef.current.placeholder)),
      EditorView.updateListener.of((update) => {
        if (!update.docChanged) return;
        const text = update.state.doc.toString();
        reported.current = text;
        propsRef.current.onChange(text);
        evaluateLarge(update.view);
      }),
      EditorView.domEventHandlers({
        compositionstart: () => {
          if (compositionTimer.current !== null) cancelAnimationFrame(compositionTimer.current);
          compositionTimer.current = null;
          composing.current = true;
          propsRef.current.onCompositionChange(true);
        },
        compositionend: () => {
          compositionTimer.current = requestAnimationFrame(() => {
            compositionTimer.current = null;
            composing.current = false;
            propsRef.current.onCompositionChange(false);
          });
        },
        mousedown: (event, view) => {
          // Command-click or Control-click opens an internal link under the pointer.
          if (!(event.metaKey || event.ctrlKey) || event.button !== 0) return false;
          const pos = view.posAtCoords({ x: event.clientX, y: event.clientY });
          if (pos === null) return false;
          const line = view.state.doc.lineAt(pos);
          for (const match of line.text.matchAll(/\[\[([^\]|]+)(?:\|[^\]]*)?\]\]/g)) {
            const from = line.from + (match.index ?? 0);
            if (pos >= from && pos <= from + match[0].length) {
              event.preventDefault();
              propsRef.current.onOpenInternalLink?.(match[1]);
              return true;
            }
          }
          return false;
        },
        contextmenu: (event, view) => {
          if (propsRef.current.readOnly) return false;
          const range = view.state.selection.main;
          if (range.empty) {
            const pos = view.posAtCoords({ x: event.clientX, y: event.clientY });
            if (pos !== null) view.dispatch({ selection: { anchor: pos } });
            // Without a selection the menu only offers Recall, and only where there is a passage.
            if (propsRef.current.onManualRecall === undefined || recallContextAt(view) === null) return false;
            event.preventDefault();
            openMenu({ x: event.clientX, y: event.clientY, selected: "", canLink: false });
            return true;
          }
          event.preventDefault();
          openMenu({ x: event.clientX, y: event.clientY, selected: view.state.sliceDoc(range.from, range.to), canLink: true });
          return true;
        },
      }),
    ];
    const view = new EditorView({ parent, state: EditorState.create({ doc: propsRef.current.value, extensions }) });
    viewRef.current = view;
    reported.current = propsRef.current.value;
    evaluateLarge(view);
    const detachMacros = macros.attach(view);
    const hidePreviewSwitch = exposeEditorForAutomation(
      () => view.state.doc.toString(),
      (on) => view.dispatch({ effects: c.preview.reconfigure(on ? livePreview(previewServices, () => composing.current) : []) }),
      (text) => view.dispatch({ changes: { from: view.state.doc.length, insert: text }, userEvent: "input.type" }),
    );
    return () => {
      detachMacros();
      hidePreviewSwitch();
      if (compositionTimer.current !== null) cancelAnimationFrame(compositionTimer.current);
      view.destroy();
      viewRef.current = null;
    };
    // The view is built once; later prop changes reach it through compartments and refs.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // A value the surface did not report itself replaces the whole text.
  useEffect(() => {
    const view = viewRef.current;
    if (view === null || value === reported.current) return;
    reported.current = value;
    // Only the part that differs is replaced, so the caret keeps its place
    // when the file changed elsewhere.
    const change = textChange(view.state.doc.toString(), value);
    view.dispatch({ ...(change !== null ? { changes: change } : {}), annotations: [], effects: resetPreview.of(null) });
  }, [value, viewRef]);

  useEffect(() => {
    const view = viewRef.current;
    if (view === null) return;
    view.dispatch({ effects: compartments.editable.reconfigure([EditorView.editable.of(!readOnly), EditorState.readOnly.of(readOnly)]) });
    if (readOnly) {
      onReadOnly();
    }
  }, [compartments, onReadOnly, readOnly, viewRef]);

  useEffect(() => {
    viewRef.current?.dispatch({
      effects: [
        compartments.large.reconfigure(markdownSupport(large)),
        compartments.preview.reconfigure(large ? [] : livePreview(previewServices, () => composing.current)),
      ],
    });
  }, [compartments, large, previewServices, viewRef]);

  return { large, composing };
}
