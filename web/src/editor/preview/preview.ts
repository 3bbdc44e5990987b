// The live preview of the Markdown surface: markup hidden or drawn on every
// line but the one being edited, blocks drawn as boxes and grids. The text
// itself changes only through the table grid and the task boxes.
import { Prec, StateEffect, StateField, type EditorState, type Extension, type Range } from "@codemirror/state";
import { Decoration, EditorView, ViewPlugin, keymap, type Command, type DecorationSet, type ViewUpdate } from "@codemirror/view";
import { syntaxTree } from "@codemirror/language";
import {
  addressAt,
  analyse,
  featureFlags,
  footnotes,
  foldRange,
  hidingCandidates,
  imagesOf,
  inlineFormulas,
  internalLinks,
  isHorizontalRule,
  linkCardAddress,
  LINE_CALLOUT,
  LINE_FENCE,
  LINE_MATHS,
  LINE_TABLE,
  type PreviewFlags,
  type Structure,
} from "./rules";
import { TableWidget } from "./tableWidget";
import {
  BadgeWidget,
  CalloutWidget,
  DefinitionsWidget,
  DetailsWidget,
  DiagramWidget,
  FoldToggleWidget,
  FootnoteWidget,
  FormulaWidget,
  ImageWidget,
  LinkCardWidget,
  RuleWidget,
  TaskBoxWidget,
  type PreviewServices,
} from "./widgets";
import "./preview.css";

export type { PreviewLabels, PreviewServices } from "./widgets";

interface Analysis {
  lines: string[];
  flags: PreviewFlags;
  structure: Structure;
}

function analyseState(state: EditorState): Analysis {
  const text = state.doc.toString();
  const lines = text.split("\n");
  const flags = featureFlags(text, false);
  return { lines, flags, structure: analyse(lines, flags) };
}

// Command-click or Control-click on raw text: the address of the syntax
// tree's link or URL node near the pointer, else one written on the line.
function addressUnderPointer(view: EditorView, event: MouseEvent): string | null {
  const pos = view.posAtCoords({ x: event.clientX, y: event.clientY });
  if (pos === null) return null;
  const line = view.state.doc.lineAt(pos);
  if (internalLinks(line.text).some((link) => pos - line.from >= link.from && pos - line.from <= link.to)) return null;
  for (
    let node: ReturnType<ReturnType<typeof syntaxTree>["resolveInner"]> | null = syntaxTree(view.state).resolveInner(pos, 1);
    node !== null;
    node = node.parent
  ) {
    if (node.to - node.from > 500) break;
    const url = node.name === "URL" ? node : node.name === "Link" || node.name === "Autolink" ? node.getChild("URL") : null;
    if (url !== null) {
      const text = view.state.sliceDoc(url.from, url.to);
      if (/^https?:\/\//i.test(text)) return text;
    }
  }
  return addressAt(line.text, pos - line.from);
}

// Rebuilds everything: once an input-method composition has ended, and when
// what the widgets read besides the text changed (the note's folder, which
// relative image paths start from).
const rebuild = StateEffect.define<null>();
export const rebuildPreview = rebuild;
const toggleFold = StateEffect.define<number>();
// The document was replaced by another one: zoom steps start again.
export const resetPreview = StateEffect.define<null>();

function cursorLine(state: EditorState): number {
  return state.doc.lineAt(state.selection.main.head).number - 1;
}

// The lines (from 0) each selection range covers, as "first-last" pairs: a
// block drawn as a widget while being edited would take the keys typed into it.
function selectedLines(state: EditorState): string {
  return state.selection.ranges.map((r) => `${state.doc.lineAt(r.from).number - 1}-${state.doc.lineAt(r.to).number - 1}`).join(",");
}

function selectionTouches(state: EditorState, from: number, to: number): boolean {
  return state.selection.ranges.some((r) => state.doc.lineAt(r.from).number - 1 <= to && state.doc.lineAt(r.to).number - 1 >= from);
}

// Lines from a callout's opening line to the first one with body text (the
// box's body starts there: blank quote lines before it are not drawn).
function bodyStart(lines: string[], from: number, to: number): number {
  const quoted = /^\s*>/.test(lines[from]);
  let n = from + 1;
  while (n <= to && (quoted ? lines[n].replace(/^\s*> ?/, "") : lines[n]).trim() === "") n++;
  return n - from;
}

export function livePreview(services: PreviewServices, composing: () => boolean): Extension {
  const analysis = StateField.define<Analysis>({
    create: analyseState,
    update(value, tr) {
      if (tr.docChanged && !composing()) return analyseState(tr.state);
      if (tr.effects.some((e) => e.is(rebuild))) return analyseState(tr.state);
      return value;
    },
  });

  // Folded headings as positions of their line starts.
  const folds = StateField.define<number[]>({
    create: () => [],
    update(value, tr) {
      let next = tr.docChanged ? value.map((pos) => tr.changes.mapPos(pos, 1)) : value;
      for (const effect of tr.effects) {
        if (effect.is(toggleFold)) next = next.includes(effect.value) ? next.filter((p) => p !== effect.value) : [...next, effect.value];
        if (effect.is(resetPreview)) next = [];
      }
      return next;
    },
  });

  const zoomSteps = StateField.define<Map<string, number>>({
    create: () => new Map(),
    update(value, tr) {
      return tr.effects.some((e) => e.is(resetPreview)) ? new Map() : value;
    },
  });

  const toggle = (view: EditorView, pos: number) => view.dispatch({ effects: toggleFold.of(view.state.doc.lineAt(pos).from) });

  // Blocks that span lines: tables, fenced blocks, diagrams, formulas, boxes and folds.
  function blockDecorations(state: EditorState): DecorationSet {
    const { lines, flags, structure } = state.field(analysis);
    const labels = services.labels();
    const editable = services.isEditable();
    const here = cursorLine(state);
    const doc = state.doc;
    const ranges: Range<Decoration>[] = [];
    const lineAt = (n: number) => doc.line(Math.min(n + 1, doc.lines));
    const hidden: { from: number; to: number }[] = [];
    for (const pos of state.field(folds)) {
      if (pos > doc.length) continue;
      const line = doc.lineAt(pos);
      const range = foldRange(lines, structure.lineFlags, line.number - 1);
      if (range === null) continue;
      hidden.push(range);
      ranges.push(Decoration.replace({}).range(line.to, lineAt(range.to).to));
    }
    const folded = (from: number, to: number) => hidden.some((h) => from <= h.to && h.from <= to);
    // A block inside one already drawn (a fence in a callout, say) is left to it.
    let coveredTo = -1;
    const replaceBlock = (from: number, to: number, widget: Decoration) => {
      ranges.push(widget.range(lineAt(from).from, lineAt(to).to));
      coveredTo = to;
    };
    let diagram = 0;
    for (const block of structure.blocks) {
      if (block.kind === "fence" && block.language.toLowerCase() === "mermaid") diagram++;
      if (folded(block.from, block.to) || block.from <= coveredTo) continue;
      const inside = here >= block.from && here <= block.to;
      switch (block.kind) {
        case "table": {
          // A table being typed or selected stays text until the caret leaves it.
          if (selectionTouches(state, block.from, block.to)) break;
          const source = lines.slice(block.from, block.to + 1).join("\n");
          replaceBlock(block.from, block.to, Decoration.replace({ widget: new TableWidget(source, editable, labels), block: true }));
          break;
        }
        case "fence": {
          if (block.language.toLowerCase() === "mermaid" && flags.diagrams) {
            const key = `${diagram - 1}:${block.source}`;
            if (!inside) {
              replaceBlock(
                block.from,
                block.to,
                Decoration.replace({ widget: new DiagramWidget(key, block.source, labels, state.field(zoomSteps)), block: true }),
              );
              break;
            }
          }
          for (let n = block.from; n <= block.to; n++) {
            const line = lineAt(n);
            const edge = n === block.from || n === block.to;
            if (inside || !edge) ranges.push(Decoration.line({ class: "cm-preview-code-line" }).range(line.from));
          }
          if (!inside) {
            const open = lineAt(block.from);
            const close = lineAt(block.to);
            if (block.language !== "") ranges.push(Decoration.replace({ widget: new BadgeWidget(block.language) }).range(open.from, open.to));
            else ranges.push(Decoration.replace({ block: true }).range(open.from, open.to));
            ranges.push(Decoration.replace({ block: true }).range(close.from, close.to));
          }
          break;
        }
        case "callout":
          if (!inside) {
            const widget = new CalloutWidget(block.callout, block.title, block.body, labels, bodyStart(lines, block.from, block.to), block.to - block.from);
            replaceBlock(block.from, block.to, Decoration.replace({ widget, block: true }));
          }
          break;
        case "maths":
          if (!inside) replaceBlock(block.from, block.to, Decoration.replace({ widget: new FormulaWidget(block.source, true), block: true }));
          break;
        case "details":
          if (!inside)
            replaceBlock(
              block.from,
              block.to,
              Decoration.replace({ widget: new DetailsWidget(block.summary ?? labels.detailsFallbackSummary, block.content), block: true }),
            );
          break;
        case "definitions":
          if (!inside) replaceBlock(block.from, block.to, Decoration.replace({ widget: new DefinitionsWidget(block.items), block: true }));
          break;
      }
    }
    return Decoration.set(ranges, true);
  }

  const blocks = StateField.define<DecorationSet>({
    create: blockDecorations,
    update(value, tr) {
      if (composing()) return value.map(tr.changes);
      const refresh =
        tr.docChanged ||
        tr.effects.some((e) => e.is(rebuild) || e.is(toggleFold) || e.is(resetPreview)) ||
        cursorLine(tr.startState) !== cursorLine(tr.state) ||
        (tr.selection !== undefined && selectedLines(tr.startState) !== selectedLines(tr.state)) ||
        tr.reconfigured;
      return refresh ? blockDecorations(tr.state) : value;
    },
    provide: (field) => EditorView.decorations.from(field),
  });

  // Marks and widgets inside lines, for the visible lines and two around them.
  function inlineDecorations(view: EditorView): DecorationSet {
    const state = view.state;
    const { lines, flags, structure } = state.field(analysis);
    const labels = services.labels();
    const editable = services.isEditable();
    const here = cursorLine(state);
    const folded = state.field(folds);
    const ranges: Range<Decoration>[] = [];
    const doc = state.doc;
    const seen = new Set<number>();
    const acceptsColor = (token: string) => typeof CSS === "undefined" || CSS.supports("color", token);
    // A callout being edited is text: its lines are drawn as the quote lines
    // they are, each hiding its marker but the one being edited.
    const edited = structure.blocks.find((b) => b.kind === "callout" && here >= b.from && here <= b.to);
    const drawnAsBox = (n: number) => (structure.lineFlags[n] & LINE_CALLOUT) !== 0 && (edited === undefined || n < edited.from || n > edited.to);
    for (const visible of view.visibleRanges) {
      const first = Math.max(0, doc.lineAt(visible.from).number - 3);
      const last = Math.min(doc.lines - 1, doc.lineAt(visible.to).number + 1);
      for (let n = first; n <= last; n++) {
        if (seen.has(n) || n >= lines.length) continue;
        seen.add(n);
        const text = lines[n];
        const line = doc.line(n + 1);
        const at = line.from;
        const lineFlags = structure.lineFlags[n];
        const task = /^(\s*)- \[([ xX])\]/.exec(text);
        if (task !== null && !(lineFlags & LINE_TABLE)) {
          const from = at + task[1].length + 2;
          ranges.push(Decoration.replace({ widget: new TaskBoxWidget(task[2] !== " ", editable) }).range(from, from + 3));
        }
        if (lineFlags & (LINE_FENCE | LINE_TABLE | LINE_MATHS) || drawnAsBox(n)) continue;
        const heading = /^(#{1,6})\s/.exec(text);
        if (heading !== null) ranges.push(Decoration.line({ class: `cm-preview-heading cm-preview-h${heading[1].length}` }).range(at));
        if (heading !== null && heading[1].length >= 2) {
          const isFolded = folded.includes(at);
          ranges.push(
            Decoration.widget({ widget: new FoldToggleWidget(isFolded, isFolded ? labels.headingExpand : labels.headingCollapse, toggle), side: -1 }).range(at),
          );
        }
        const quote = /^(?:> ?)+/.exec(text);
        if (quote !== null) {
          const depth = Math.min(3, (quote[0].match(/>/g) ?? []).length);
          ranges.push(Decoration.line({ class: `cm-preview-quote cm-preview-quote--${depth}` }).range(at));
        }
        if (n === here) continue;
        if (isHorizontalRule(text)) {
          ranges.push(Decoration.line({ class: "cm-preview-rule-line" }).range(at));
          if (text.length > 0) ranges.push(Decoration.replace({ widget: new RuleWidget() }).range(at, line.to));
          continue;
        }
        if (flags.linkCards) {
          const url = linkCardAddress(text);
          if (url !== null) {
            ranges.push(Decoration.replace({ widget: new LinkCardWidget(url, services) }).range(at, line.to));
            continue;
          }
        }
        if (flags.footnotes) {
          const notes = footnotes(text);
          if (notes.definition !== null) {
            ranges.push(
              Decoration.replace({ widget: new FootnoteWidget(notes.definition.label, notes.definition.text, labels.footnoteLabel) }).range(at, line.to),
            );
            continue;
          }
        }
        const images = flags.images ? imagesOf(text) : [];
        for (const image of images) ranges.push(Decoration.replace({ widget: new ImageWidget(image, services, labels) }).range(at + image.from, at + image.to));
        const onlyImage = images.length === 1 && text.trim().length === images[0].to - images[0].from;
        if (onlyImage) continue;
        const taken: { from: number; to: number }[] = [...images];
        if (flags.footnotes) {
          for (const ref of footnotes(text).references) {
            if (taken.some((t) => ref.from < t.to && t.from < ref.to)) continue;
            taken.push(ref);
            ranges.push(Decoration.replace({ widget: new FootnoteWidget(ref.label, null, labels.footnoteLabel) }).range(at + ref.from, at + ref.to));
          }
        }
        if (flags.maths) {
          for (const formula of inlineFormulas(text)) {
            if (taken.some((t) => formula.from < t.to && t.from < formula.to)) continue;
            taken.push(formula);
            ranges.push(Decoration.replace({ widget: new FormulaWidget(formula.source, false) }).range(at + formula.from, at + formula.to));
          }
        }
        for (const link of internalLinks(text)) {
          if (taken.some((t) => link.from < t.to && t.from < link.to)) continue;
          taken.push(link);
          ranges.push(Decoration.replace({}).range(at + link.from, at + link.labelFrom));
          ranges.push(
            Decoration.mark({ class: "cm-preview-internal-link", attributes: { "data-internal-link": link.target } }).range(
              at + link.labelFrom,
              at + link.labelTo,
            ),
          );
          ranges.push(Decoration.replace({}).range(at + link.labelTo, at + link.to));
        }
        if (task !== null && task[2] !== " ") {
          const start = at + task[0].length;
          if (line.to > start + 1) ranges.push(Decoration.mark({ class: "cm-preview-strike" }).range(start + 1, line.to));
        }
        if (heading !== null) ranges.push(Decoration.replace({}).range(at, at + heading[0].length));
        else if (quote !== null) ranges.push(Decoration.replace({}).range(at, at + quote[0].length));
        const prefix = heading?.[0].length ?? quote?.[0].length ?? 0;
        for (const part of hidingCandidates(text, taken, acceptsColor)) {
          if (part.from < prefix) continue;
          if (part.kind === "hide") ranges.push(Decoration.replace({}).range(at + part.from, at + part.to));
          else {
            const attributes: Record<string, string> = {};
            if (part.target !== undefined) attributes["data-link"] = part.target;
            if (part.color !== undefined) attributes.style = `color: ${part.color}`;
            ranges.push(Decoration.mark({ class: part.className, attributes }).range(at + part.from, at + part.to));
          }
        }
      }
    }
    try {
      return Decoration.set(ranges, true);
    } catch (error) {
      console.warn("[editor] preview decorations dropped", error);
      return Decoration.none;
    }
  }

  const inline = ViewPlugin.fromClass(
    class {
      decorations: DecorationSet;
      constructor(view: EditorView) {
        this.decorations = inlineDecorations(view);
      }
      update(update: ViewUpdate) {
        if (update.view.composing || composing()) {
          this.decorations = this.decorations.map(update.changes);
          return;
        }
        const refresh =
          update.docChanged ||
          update.viewportChanged ||
          update.transactions.some((tr) => tr.effects.some((e) => e.is(rebuild) || e.is(toggleFold))) ||
          cursorLine(update.startState) !== cursorLine(update.state) ||
          update.transactions.some((tr) => tr.reconfigured);
        if (refresh) this.decorations = inlineDecorations(update.view);
      }
    },
    { decorations: (plugin) => plugin.decorations },
  );

  // A press and a release within 8 px open the link under them.
  let press: { x: number; y: number; open: () => void } | null = null;
  const linkUnder = (target: EventTarget | null): (() => void) | null => {
    const node = target instanceof Element ? target : null;
    const internal = node?.closest("[data-internal-link]");
    if (internal) return () => services.openInternalLink(internal.getAttribute("data-internal-link") ?? "");
    const link = node?.closest("[data-link]")?.getAttribute("data-link");
    if (link && /^https?:\/\//i.test(link)) return () => services.openUrl(link);
    return null;
  };
  const clicks = EditorView.domEventHandlers({
    mousedown(event, view) {
      press = null;
      if (event.button === 0 && (event.ctrlKey || event.metaKey)) {
        const url = addressUnderPointer(view, event);
        if (url === null) return false;
        event.preventDefault();
        services.openUrl(url);
        return true;
      }
      if (event.button !== 0) return false;
      const open = linkUnder(event.target);
      if (open !== null) press = { x: event.clientX, y: event.clientY, open };
      return false;
    },
    mouseup(event) {
      const started = press;
      press = null;
      if (started === null || Math.abs(event.clientX - started.x) > 8 || Math.abs(event.clientY - started.y) > 8) return false;
      started.open();
      return true;
    },
    compositionend(_event, view) {
      requestAnimationFrame(() => view.dispatch({ effects: rebuild.of(null) }));
      return false;
    },
  });

  // A drawn callout is stepped into from the line above or below it: its
  // first or last line takes the caret at the same column, and the box opens.
  // Within a wrapped line, or with a selection, the keys move as ever.
  const enterCallout =
    (forward: boolean): Command =>
    (view) => {
      const selection = view.state.selection;
      if (selection.ranges.length !== 1 || !selection.main.empty) return false;
      const doc = view.state.doc;
      const head = selection.main.head;
      const here = doc.lineAt(head);
      const next = here.number + (forward ? 1 : -1);
      if (next < 1 || next > doc.lines) return false;
      const target = doc.line(next);
      let drawn = false;
      view.state.field(blocks).between(target.from, target.to, (from, to, value) => {
        if (!(value.spec.widget instanceof CalloutWidget)) return;
        if (forward ? from === target.from : to === target.to) drawn = true;
        return false;
      });
      if (!drawn) return false;
      // A wrapped line: the caret moves to the row above or below within it first.
      const moved = view.moveVertically(selection.main, forward).head;
      if (moved !== head && moved >= here.from && moved <= here.to) return false;
      view.dispatch({ selection: { anchor: target.from + Math.min(head - here.from, target.length) }, scrollIntoView: true, userEvent: "select" });
      return true;
    };
  const keys = Prec.high(
    keymap.of([
      { key: "ArrowUp", run: enterCallout(false) },
      { key: "ArrowDown", run: enterCallout(true) },
    ]),
  );

  return [analysis, folds, zoomSteps, blocks, inline, clicks, keys, EditorView.editorAttributes.of({ "data-live-preview": "true" })];
}
