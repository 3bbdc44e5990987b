import { defaultKeymap, history, historyKeymap, indentLess } from "@codemirror/commands";
import { css } from "@codemirror/lang-css";
import { html } from "@codemirror/lang-html";
import { javascript } from "@codemirror/lang-javascript";
import { markdown, markdownLanguage } from "@codemirror/lang-markdown";
import { defaultHighlightStyle, HighlightStyle, indentUnit, LanguageDescription, syntaxHighlighting } from "@codemirror/language";
import { tags } from "@lezer/highlight";
import { Compartment, EditorSelection, EditorState, StateEffect, StateField, type Extension, type StateCommand } from "@codemirror/state";
import {
  Decoration,
  drawSelection,
  EditorView,
  keymap,
  lineNumbers,
  placeholder as placeholderText,
  rectangularSelection,
  type DecorationSet,
  type KeyBinding,
} from "@codemirror/view";
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { useI18n } from "../i18n/I18nProvider";
import { readStoredJson, STORAGE_KEYS, writeStored } from "../ipc/storage";
import { textChange } from "./document";
import * as md from "./markdownCommands";
import { recallContextAt, requestRecall } from "./recall/editorRecall";
import type { RecallContext } from "./recall/passage";
import { exposeEditorForAutomation, usePreviewServices } from "./preview/services";
import { livePreview, resetPreview } from "./preview/preview";
import { macroSupport } from "./preview/macroSupport";

// Fenced code blocks are highlighted by their info string; each grammar is
// loaded the first time a block needs it.
const CODE_LANGUAGES = [
  LanguageDescription.of({ name: "Rust", alias: ["rust", "rs"], load: () => import("@codemirror/lang-rust").then((m) => m.rust()) }),
  LanguageDescription.of({
    name: "JavaScript",
    alias: ["javascript", "js", "jsx", "typescript", "ts", "tsx"],
    // HTML, and with it JavaScript and CSS, come with the Markdown grammar anyway.
    load: () => Promise.resolve(javascript({ jsx: true, typescript: true })),
  }),
  LanguageDescription.of({ name: "Python", alias: ["python", "py"], load: () => import("@codemirror/lang-python").then((m) => m.python()) }),
  LanguageDescription.of({ name: "JSON", alias: ["json"], load: () => import("@codemirror/lang-json").then((m) => m.json()) }),
  LanguageDescription.of({ name: "HTML", alias: ["html"], load: () => Promise.resolve(html()) }),
  LanguageDescription.of({ name: "CSS", alias: ["css"], load: () => Promise.resolve(css()) }),
  LanguageDescription.of({ name: "YAML", alias: ["yaml", "yml"], load: () => import("@codemirror/lang-yaml").then((m) => m.yaml()) }),
  LanguageDescription.of({ name: "XML", alias: ["xml", "svg"], load: () => import("@codemirror/lang-xml").then((m) => m.xml()) }),
  LanguageDescription.of({ name: "SQL", alias: ["sql"], load: () => import("@codemirror/lang-sql").then((m) => m.sql()) }),
  LanguageDescription.of({ name: "Go", alias: ["go"], load: () => import("@codemirror/lang-go").then((m) => m.go()) }),
  LanguageDescription.of({ name: "Java", alias: ["java"], load: () => import("@codemirror/lang-java").then((m) => m.java()) }),
  LanguageDescription.of({ name: "C++", alias: ["cpp", "cc", "cxx", "c++"], load: () => import("@codemirror/lang-cpp").then((m) => m.cpp()) }),
];

// Markdown and the code of fenced blocks in the colours of the theme, light
// or dark; the library's style stays as the fallback of any other view.
const markdownHighlight = HighlightStyle.define([
  { tag: tags.heading, fontWeight: "600" },
  { tag: tags.heading1, fontSize: "1.25em" },
  { tag: tags.heading2, fontSize: "1.12em" },
  { tag: tags.strong, fontWeight: "700" },
  { tag: tags.emphasis, fontStyle: "italic" },
  { tag: tags.strikethrough, textDecoration: "line-through" },
  { tag: [tags.link, tags.url], color: "var(--accent)" },
  { tag: tags.monospace, fontFamily: "var(--font-code)" },
  { tag: [tags.processingInstruction, tags.meta, tags.contentSeparator, tags.quote], color: "var(--text-muted)" },
  { tag: [tags.keyword, tags.operatorKeyword, tags.controlKeyword], color: "var(--accent)" },
  { tag: [tags.string, tags.regexp], color: "var(--success)" },
  { tag: [tags.number, tags.bool, tags.atom], color: "var(--warning)" },
  { tag: [tags.comment, tags.lineComment, tags.blockComment], color: "var(--text-muted)", fontStyle: "italic" },
  { tag: [tags.typeName, tags.className, tags.tagName], color: "var(--danger)" },
]);

function isLargeText(text: string): boolean {
  return md.isLargeDocument(text.length, text.split("\n", 5002).length);
}

// The Markdown grammar with its highlighting; a large document is plain text,
// so no parse of megabytes runs behind every key.
function markdownSupport(large: boolean): Extension {
  if (large) return [];
  return [
    markdown({ base: markdownLanguage, addKeymap: false, extensions: [{ remove: ["IndentedCode", "SetextHeading"] }], codeLanguages: CODE_LANGUAGES }),
    syntaxHighlighting(markdownHighlight),
    syntaxHighlighting(defaultHighlightStyle, { fallback: true }),
  ];
}

// Find marks: every match, and the active one apart.
const setSearchMarks = StateEffect.define<{ matches: md.Match[]; active: number }>();
const matchMark = Decoration.mark({ class: "cm-find-match" });
const activeMark = Decoration.mark({ class: "cm-find-match cm-find-match--active" });
const searchMarks = StateField.define<DecorationSet>({
  create: () => Decoration.none,
  update(marks, tr) {
    let next = marks.map(tr.changes);
    for (const effect of tr.effects) {
      if (effect.is(setSearchMarks)) {
        next = Decoration.set(effect.value.matches.map((m, i) => (i === effect.value.active ? activeMark : matchMark).range(m.from, m.to)));
      }
    }
    return next;
  },
  provide: (field) => EditorView.decorations.from(field),
});

export function readDisplayPreferences(stored: unknown): { lineNumbers: boolean } {
  const value = (stored as { lineNumbers?: unknown } | null | undefined)?.lineNumbers;
  return { lineNumbers: typeof value === "boolean" ? value : true };
}

export interface EditorSurfaceProps {
  ariaLabel: string;
  placeholder: string;
  documentKey: string;
  readOnly: boolean;
  value: string;
  statusIndicator?: ReactNode;
  onChange: (text: string) => void;
  onCompositionChange: (composing: boolean) => void;
  onExplicitSave: () => void;
  onListInternalLinkCandidates?: (prefix: string) => Promise<string[]>;
  onOpenInternalLink?: (target: string) => void;
  onManualRecall?: (context: RecallContext) => void;
  onManualRecallUnavailable?: () => void;
}

type FindBar = { mode: "find" | "replace"; query: string; replacement: string } | null;
type ContextMenu = { x: number; y: number; selected: string; canLink: boolean } | null;
type LinkDialog = { label: string; target: string } | null;

export function EditorSurface(props: EditorSurfaceProps) {
  const { t } = useI18n();
  const host = useRef<HTMLDivElement>(null);
  const viewRef = useRef<EditorView | null>(null);
  const propsRef = useRef(props);
  propsRef.current = props;
  const reported = useRef(props.value);
  const composing = useRef(false);
  const compositionTimer = useRef<number | null>(null);
  const compartments = useRef({
    wrap: new Compartment(),
    numbers: new Compartment(),
    editable: new Compartment(),
    large: new Compartment(),
    preview: new Compartment(),
  });
  const previewServices = usePreviewServices(propsRef);
  const [wrapping, setWrapping] = useState(true);
  const [numbers, setNumbers] = useState(() => readDisplayPreferences(readStoredJson(STORAGE_KEYS.editorDisplayPreferences)).lineNumbers);
  const [large, setLarge] = useState(() => isLargeText(props.value));
  const [findBar, setFindBar] = useState<FindBar>(null);
  const findBarRef = useRef<FindBar>(null);
  findBarRef.current = findBar;
  const [menu, setMenu] = useState<ContextMenu>(null);
  const [linkDialog, setLinkDialog] = useState<LinkDialog>(null);
  const [paletteOpen, setPaletteOpen] = useState(false);
  const queryInput = useRef<HTMLInputElement>(null);

  const run = useCallback((command: StateCommand) => {
    const view = viewRef.current;
    if (view === null || propsRef.current.readOnly) return;
    command(view);
    view.focus();
  }, []);

  const evaluateLarge = useCallback((view: EditorView) => {
    const isLarge = md.isLargeDocument(view.state.doc.length, view.state.doc.lines);
    setLarge((was) => (was === isLarge ? was : isLarge));
  }, []);

  // Searching marks every match, selects the active one and centres it.
  const search = useCallback((query: string, direction: "next" | "previous" | "current") => {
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
  }, []);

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
  }, []);

  const replaceCurrent = useCallback(() => {
    const view = viewRef.current;
    const bar = findBarRef.current;
    if (view === null || bar === null || propsRef.current.readOnly || bar.query === "") return;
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
  }, []);

  const replaceAll = useCallback(() => {
    const view = viewRef.current;
    const bar = findBarRef.current;
    if (view === null || bar === null || propsRef.current.readOnly || bar.query === "") return;
    const matches = md.findMatches(view.state.doc.toString(), bar.query);
    if (matches.length === 0) return;
    view.dispatch({ changes: md.replaceAllChanges(matches, bar.replacement), userEvent: "input.replace" });
    const remaining = md.findMatches(view.state.doc.toString(), bar.query);
    view.dispatch({
      ...(remaining.length > 0 ? { selection: EditorSelection.single(remaining[0].from, remaining[0].to) } : {}),
      effects: setSearchMarks.of({ matches: remaining, active: remaining.length > 0 ? 0 : -1 }),
    });
  }, []);

  // The view lives as long as the component: a change of document key keeps it.
  useEffect(() => {
    const parent = host.current;
    if (parent === null) return;
    const c = compartments.current;
    const whenEditable =
      (command: StateCommand): StateCommand =>
      (target) =>
        !propsRef.current.readOnly && command(target);
    const keys: KeyBinding[] = [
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
      placeholderText(propsRef.current.placeholder),
      searchMarks,
      c.wrap.of(EditorView.lineWrapping),
      c.numbers.of(numbers ? lineNumbers() : []),
      c.editable.of([EditorView.editable.of(!propsRef.current.readOnly), EditorState.readOnly.of(propsRef.current.readOnly)]),
      EditorView.contentAttributes.of({ "aria-label": propsRef.current.ariaLabel, "aria-multiline": "true" }),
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
            setMenu({ x: event.clientX, y: event.clientY, selected: "", canLink: false });
            return true;
          }
          event.preventDefault();
          setMenu({ x: event.clientX, y: event.clientY, selected: view.state.sliceDoc(range.from, range.to), canLink: true });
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
    if (view === null || props.value === reported.current) return;
    reported.current = props.value;
    // Only the part that differs is replaced, so the caret keeps its place
    // when the file changed elsewhere.
    const change = textChange(view.state.doc.toString(), props.value);
    view.dispatch({ ...(change !== null ? { changes: change } : {}), annotations: [], effects: resetPreview.of(null) });
  }, [props.value]);

  useEffect(() => {
    const view = viewRef.current;
    if (view === null) return;
    view.dispatch({ effects: compartments.current.editable.reconfigure([EditorView.editable.of(!props.readOnly), EditorState.readOnly.of(props.readOnly)]) });
    if (props.readOnly) {
      setMenu(null);
      setLinkDialog(null);
    }
  }, [props.readOnly]);

  useEffect(() => {
    viewRef.current?.dispatch({ effects: compartments.current.wrap.reconfigure(wrapping ? EditorView.lineWrapping : []) });
  }, [wrapping]);

  useEffect(() => {
    viewRef.current?.dispatch({
      effects: [
        compartments.current.large.reconfigure(markdownSupport(large)),
        compartments.current.preview.reconfigure(large ? [] : livePreview(previewServices, () => composing.current)),
      ],
    });
  }, [large, previewServices]);

  useEffect(() => {
    viewRef.current?.dispatch({ effects: compartments.current.numbers.reconfigure(numbers ? lineNumbers() : []) });
  }, [numbers]);

  const toggleNumbers = () => {
    setNumbers((on) => {
      writeStored(STORAGE_KEYS.editorDisplayPreferences, JSON.stringify({ lineNumbers: !on }));
      return !on;
    });
  };

  const disabled = props.readOnly;
  const button = (label: string, text: ReactNode, command: StateCommand, title = label) => (
    <button
      type="button"
      className="editor-toolbar__button"
      aria-label={label}
      title={title}
      disabled={disabled}
      onMouseDown={(e) => e.preventDefault()}
      onClick={() => run(command)}
    >
      {text}
    </button>
  );

  return (
    <div className="editor-surface" data-large-document={large ? "true" : "false"}>
      <div className="editor-toolbar" role="toolbar" aria-label={t("screen.textEditor.toolbar.label")}>
        {button(t("screen.textEditor.toolbar.bold"), <b>B</b>, md.toggleBold, `${t("screen.textEditor.toolbar.bold")} (Ctrl+B)`)}
        {button(t("screen.textEditor.toolbar.italic"), <i>I</i>, md.toggleItalic, `${t("screen.textEditor.toolbar.italic")} (Ctrl+I)`)}
        {button(t("screen.textEditor.toolbar.strikethrough"), <s>S</s>, md.toggleStrikethrough)}
        {button(t("screen.textEditor.toolbar.code"), "</>", md.toggleInlineCode)}
        <span className="editor-toolbar__palette-anchor">
          <button
            type="button"
            className="editor-toolbar__button"
            aria-label={t("screen.textEditor.toolbar.fontColor")}
            title={t("screen.textEditor.toolbar.fontColor")}
            aria-haspopup="listbox"
            aria-expanded={paletteOpen}
            disabled={disabled}
            onClick={() => setPaletteOpen((open) => !open)}
          >
            A
          </button>
          {paletteOpen && (
            <div className="editor-palette" role="listbox" aria-label={t("screen.textEditor.toolbar.colorPalette")}>
              {md.FONT_COLORS.map((color) => (
                <button
                  key={color}
                  type="button"
                  role="option"
                  aria-selected={false}
                  className="editor-palette__swatch"
                  style={{ background: color }}
                  aria-label={t("screen.textEditor.toolbar.colorSwatch", { color })}
                  title={t("screen.textEditor.toolbar.colorSwatch", { color })}
                  onMouseDown={(e) => e.preventDefault()}
                  onClick={() => {
                    setPaletteOpen(false);
                    run(md.applyFontColor(color));
                  }}
                />
              ))}
            </div>
          )}
        </span>
        <span className="editor-toolbar__separator" aria-hidden />
        {button(
          t("screen.textEditor.toolbar.insertLink"),
          t("screen.textEditor.toolbar.insertLink"),
          md.insertLink,
          `${t("screen.textEditor.toolbar.insertLink")} (Ctrl+K)`,
        )}
        {button(t("screen.textEditor.toolbar.insertTable"), t("screen.textEditor.toolbar.insertTable"), md.insertTable)}
        {button(t("screen.textEditor.toolbar.insertHorizontalRule"), "---", md.insertHorizontalRule)}
        <span className="editor-toolbar__separator" aria-hidden />
        <button
          type="button"
          className="editor-toolbar__button"
          aria-label={t("screen.textEditor.toolbar.toggleLineWrapping")}
          title={t("screen.textEditor.toolbar.toggleLineWrapping")}
          aria-pressed={wrapping}
          disabled={disabled}
          onClick={() => setWrapping((on) => !on)}
        >
          {t("screen.textEditor.toolbar.wrapShort")}
        </button>
        <button
          type="button"
          className="editor-toolbar__button"
          aria-label={t("screen.textEditor.toolbar.toggleLineNumbers")}
          title={t("screen.textEditor.toolbar.toggleLineNumbers")}
          aria-pressed={numbers}
          disabled={disabled}
          onClick={toggleNumbers}
        >
          {t("screen.textEditor.toolbar.lineNumbersShort")}
        </button>
        <span className="editor-toolbar__status">{props.statusIndicator}</span>
      </div>
      {findBar !== null && (
        <div
          className="editor-find"
          data-mode={findBar.mode}
          onKeyDown={(e) => {
            if (e.key === "Escape" && !e.nativeEvent.isComposing) {
              e.preventDefault();
              closeFind();
            }
          }}
        >
          <input
            ref={queryInput}
            className="editor-find__input"
            aria-label={t("screen.textEditor.find.inputLabel")}
            placeholder={t("screen.textEditor.find.placeholder")}
            value={findBar.query}
            onChange={(e) => {
              const query = e.target.value;
              setFindBar({ ...findBar, query });
              search(query, "current");
            }}
            onKeyDown={(e) => {
              if (e.nativeEvent.isComposing) return;
              if (e.key === "Enter") {
                e.preventDefault();
                search(findBar.query, e.shiftKey ? "previous" : "next");
              } else if (e.key === "Escape") {
                e.preventDefault();
                closeFind();
              }
            }}
          />
          <button
            type="button"
            className="editor-find__button"
            aria-label={t("screen.textEditor.find.next")}
            title={t("screen.textEditor.find.next")}
            onClick={() => search(findBar.query, "next")}
          >
            ↓
          </button>
          <button
            type="button"
            className="editor-find__button"
            aria-label={t("screen.textEditor.find.previous")}
            title={t("screen.textEditor.find.previous")}
            onClick={() => search(findBar.query, "previous")}
          >
            ↑
          </button>
          {findBar.mode === "replace" && (
            <>
              <input
                className="editor-find__input"
                aria-label={t("screen.textEditor.replace.inputLabel")}
                placeholder={t("screen.textEditor.replace.placeholder")}
                value={findBar.replacement}
                onChange={(e) => setFindBar({ ...findBar, replacement: e.target.value })}
                onKeyDown={(e) => {
                  if (e.nativeEvent.isComposing) return;
                  if (e.key === "Enter") {
                    e.preventDefault();
                    replaceCurrent();
                  } else if (e.key === "Escape") {
                    e.preventDefault();
                    closeFind();
                  }
                }}
              />
              <button type="button" className="editor-find__button" disabled={disabled || findBar.query === ""} onClick={replaceCurrent}>
                {t("screen.textEditor.replace.current")}
              </button>
              <button type="button" className="editor-find__button" disabled={disabled || findBar.query === ""} onClick={replaceAll}>
                {t("screen.textEditor.replace.all")}
              </button>
            </>
          )}
          <button
            type="button"
            className="editor-find__button"
            aria-label={t("screen.textEditor.find.close")}
            title={t("screen.textEditor.find.close")}
            onClick={closeFind}
          >
            ×
          </button>
        </div>
      )}
      <div ref={host} className="editor-surface__host" />
      {menu !== null && (
        <ContextMenuView
          menu={menu}
          label={t("screen.textEditor.internalLink.menu")}
          onClose={() => setMenu(null)}
          onAddLink={() => {
            setLinkDialog({ label: menu.selected, target: "notes/" });
            setMenu(null);
          }}
          recallLabel={t("screen.textEditor.recall.menu")}
          onRecall={
            props.onManualRecall === undefined
              ? undefined
              : () => {
                  setMenu(null);
                  const view = viewRef.current;
                  if (view === null || propsRef.current.readOnly || propsRef.current.onManualRecall === undefined) return;
                  view.focus();
                  requestRecall(view, propsRef.current.onManualRecall, propsRef.current.onManualRecallUnavailable);
                }
          }
        />
      )}
      {linkDialog !== null && (
        <InternalLinkDialog
          dialog={linkDialog}
          onChange={setLinkDialog}
          listCandidates={props.onListInternalLinkCandidates}
          onCancel={() => {
            setLinkDialog(null);
            viewRef.current?.focus();
          }}
          onInsert={(target) => {
            const view = viewRef.current;
            setLinkDialog(null);
            if (view === null) return;
            md.insertInternalLink(target, linkDialog.label)(view);
            view.focus();
          }}
        />
      )}
    </div>
  );
}

function ContextMenuView({
  menu,
  label,
  onClose,
  onAddLink,
  recallLabel,
  onRecall,
}: {
  menu: NonNullable<ContextMenu>;
  label: string;
  onClose: () => void;
  onAddLink: () => void;
  recallLabel: string;
  onRecall?: () => void;
}) {
  const ref = useRef<HTMLDivElement>(null);
  // "Recall here" acts once per opening of the menu.
  const recalled = useRef(false);
  useEffect(() => {
    recalled.current = false;
  }, [menu]);
  useEffect(() => {
    const onDown = (event: MouseEvent) => {
      if (ref.current !== null && !ref.current.contains(event.target as Node)) onClose();
    };
    const onKey = (event: KeyboardEvent) => event.key === "Escape" && onClose();
    window.addEventListener("mousedown", onDown, true);
    window.addEventListener("keydown", onKey, true);
    ref.current?.querySelector("button")?.focus();
    return () => {
      window.removeEventListener("mousedown", onDown, true);
      window.removeEventListener("keydown", onKey, true);
    };
  }, [onClose]);
  return (
    <div ref={ref} className="editor-context-menu" role="menu" style={{ left: menu.x, top: menu.y }}>
      {menu.canLink && (
        <button type="button" role="menuitem" className="editor-context-menu__item" onClick={onAddLink}>
          {label}
        </button>
      )}
      {onRecall !== undefined && (
        <button
          type="button"
          role="menuitem"
          className="editor-context-menu__item"
          onClick={() => {
            if (recalled.current) return;
            recalled.current = true;
            onRecall();
          }}
        >
          {recallLabel}
        </button>
      )}
    </div>
  );
}

function InternalLinkDialog({
  dialog,
  onChange,
  listCandidates,
  onCancel,
  onInsert,
}: {
  dialog: NonNullable<LinkDialog>;
  onChange: (dialog: LinkDialog) => void;
  listCandidates?: (prefix: string) => Promise<string[]>;
  onCancel: () => void;
  onInsert: (target: string) => void;
}) {
  const { t } = useI18n();
  const input = useRef<HTMLInputElement>(null);
  const [candidates, setCandidates] = useState<string[]>([]);
  const [highlight, setHighlight] = useState(0);
  const request = useRef(0);
  useEffect(() => {
    const field = input.current;
    if (field === null) return;
    field.focus();
    field.setSelectionRange(field.value.length, field.value.length);
  }, []);
  useEffect(() => {
    const asked = ++request.current;
    const prefix = dialog.target.trim();
    const own = prefix.normalize("NFC").toLowerCase();
    (listCandidates?.(prefix) ?? Promise.resolve([])).then(
      (paths) => {
        if (asked !== request.current) return;
        setCandidates(paths.filter((path) => path.trim().normalize("NFC").toLowerCase() !== own));
        setHighlight(0);
      },
      () => asked === request.current && setCandidates([]),
    );
  }, [dialog.target, listCandidates]);
  const take = () => {
    const chosen = candidates[highlight];
    if (chosen !== undefined) onChange({ ...dialog, target: chosen });
  };
  return (
    <div className="editor-dialog-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onCancel()}>
      <div className="editor-dialog" role="dialog" aria-modal="true" aria-labelledby="internal-link-title">
        <h2 id="internal-link-title" className="editor-dialog__title">
          {t("screen.textEditor.internalLink.title")}
        </h2>
        <p className="editor-dialog__field">
          <span className="editor-dialog__label">{t("screen.textEditor.internalLink.selectedText")}</span>
          <span className="editor-dialog__value">{dialog.label}</span>
        </p>
        <label className="editor-dialog__field">
          <span className="editor-dialog__label">{t("screen.textEditor.internalLink.target")}</span>
          <input
            ref={input}
            className="editor-dialog__input"
            role="combobox"
            aria-expanded={candidates.length > 0}
            aria-controls="internal-link-candidates"
            aria-activedescendant={candidates.length > 0 ? `internal-link-candidate-${highlight}` : undefined}
            value={dialog.target}
            onChange={(e) => onChange({ ...dialog, target: e.target.value })}
            onKeyDown={(e) => {
              if (e.nativeEvent.isComposing) return;
              if (e.key === "ArrowDown" && candidates.length > 0) {
                e.preventDefault();
                setHighlight((h) => (h + 1) % candidates.length);
              } else if (e.key === "ArrowUp" && candidates.length > 0) {
                e.preventDefault();
                setHighlight((h) => (h - 1 + candidates.length) % candidates.length);
              } else if ((e.key === "Tab" || e.key === "Enter") && candidates.length > 0) {
                e.preventDefault();
                take();
              } else if (e.key === "Enter") {
                e.preventDefault();
                if (dialog.target.trim() !== "") onInsert(dialog.target);
              } else if (e.key === "Escape") {
                e.preventDefault();
                onCancel();
              }
            }}
          />
        </label>
        {candidates.length > 0 && (
          <ul id="internal-link-candidates" className="editor-dialog__candidates" role="listbox">
            {candidates.map((path, index) => (
              <li
                key={path}
                id={`internal-link-candidate-${index}`}
                role="option"
                aria-selected={index === highlight}
                className="editor-dialog__candidate"
                onMouseDown={(e) => {
                  e.preventDefault();
                  onChange({ ...dialog, target: path });
                }}
              >
                {path}
              </li>
            ))}
          </ul>
        )}
        <div className="editor-dialog__actions">
          <button type="button" className="editor-button" onClick={onCancel}>
            {t("screen.textEditor.internalLink.cancel")}
          </button>
          <button type="button" className="editor-button editor-button--primary" disabled={dialog.target.trim() === ""} onClick={() => onInsert(dialog.target)}>
            {t("screen.textEditor.internalLink.submit")}
          </button>
        </div>
      </div>
    </div>
  );
}
