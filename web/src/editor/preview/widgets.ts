// The widgets the preview draws in place of Markdown: boxes, diagrams,
// formulas, images, cards, check boxes and the fold toggles.
import { EditorView, WidgetType } from "@codemirror/view";
import type { CalloutKind } from "./rules";
import { imageSource, type ImageRef, type ImageSource } from "./rules";
import { allowRemoteImage, remoteImageAllowed, renderDiagram, renderFormula } from "./loaders";

export interface PreviewLabels {
  // Says that the image at the path (or address) failed to load.
  imageLoadFailed: (path: string) => string;
  detailsFallbackSummary: string;
  footnoteLabel: string;
  headingExpand: string;
  headingCollapse: string;
  mermaidRenderError: string;
  mermaidZoomIn: string;
  mermaidZoomOut: string;
  callout: Record<CalloutKind, string>;
  remoteImageLoad: (host: string) => string;
  table: { alignLeft: string; alignCenter: string; alignRight: string; deleteRow: string; deleteColumn: string; addColumn: string };
}

export interface PreviewServices {
  labels: () => PreviewLabels;
  isEditable: () => boolean;
  openUrl: (url: string) => void;
  openInternalLink: (target: string) => void;
  loadLocalImage: (path: string) => Promise<string>;
  // A relative image path read from the note's folder, inside the workspace:
  // the file's workspace-relative path and its absolute path, or none.
  resolveRelativeImage: (path: string) => { shown: string; absolute: string } | null;
  // A web image the user let in, fetched by the program: the page loads no web address.
  loadRemoteImage: (url: string) => Promise<string>;
}

function element<K extends keyof HTMLElementTagNameMap>(tag: K, className?: string, text?: string): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

export class TaskBoxWidget extends WidgetType {
  constructor(
    readonly checked: boolean,
    readonly editable: boolean,
  ) {
    super();
  }
  eq(other: TaskBoxWidget) {
    return other.checked === this.checked && other.editable === this.editable;
  }
  toDOM(view: EditorView) {
    const box = element("input", "cm-preview-task");
    box.type = "checkbox";
    box.checked = this.checked;
    box.disabled = !this.editable;
    box.setAttribute("aria-label", this.checked ? "Checked" : "Unchecked");
    box.addEventListener("mousedown", (event) => event.preventDefault());
    box.addEventListener("click", (event) => {
      event.preventDefault();
      if (!this.editable) return;
      const pos = view.posAtDOM(box);
      const text = view.state.sliceDoc(pos, pos + 3);
      if (!/^\[[ xX]\]$/.test(text)) return;
      view.dispatch({ changes: { from: pos + 1, to: pos + 2, insert: this.checked ? " " : "x" }, userEvent: "input.toggle" });
    });
    return box;
  }
  ignoreEvent() {
    return true;
  }
}

export class BadgeWidget extends WidgetType {
  constructor(readonly language: string) {
    super();
  }
  eq(other: BadgeWidget) {
    return other.language === this.language;
  }
  toDOM() {
    return element("span", "cm-preview-fence-badge", this.language);
  }
}

export class RuleWidget extends WidgetType {
  eq() {
    return true;
  }
  toDOM() {
    return element("span", "cm-preview-rule");
  }
}

// The box of a callout not being edited. A press on it puts the caret at the
// end of the line pressed (the opening line for the head), which opens the
// callout as its lines.
export class CalloutWidget extends WidgetType {
  constructor(
    readonly kind: CalloutKind,
    readonly title: string,
    readonly body: string,
    readonly labels: PreviewLabels,
    // Lines from the opening line to the one the body's text starts on, and
    // to the callout's last line.
    readonly bodyStart: number,
    readonly lastLine: number,
  ) {
    super();
  }
  eq(other: CalloutWidget) {
    return (
      other.kind === this.kind &&
      other.title === this.title &&
      other.body === this.body &&
      other.labels === this.labels &&
      other.bodyStart === this.bodyStart &&
      other.lastLine === this.lastLine
    );
  }
  toDOM(view: EditorView) {
    const box = element("div", `cm-preview-callout cm-preview-callout--${this.kind}`);
    box.dataset.kind = this.kind;
    const head = element("div", "cm-preview-callout__head");
    head.append(element("span", "cm-preview-callout__label", this.labels.callout[this.kind]));
    if (this.title !== "") head.append(element("span", "cm-preview-callout__title", this.title));
    const body = element("div", "cm-preview-callout__body", this.body);
    box.append(head, body);
    box.addEventListener("mousedown", (event) => {
      if (event.button !== 0 || event.ctrlKey || event.metaKey || event.shiftKey || event.altKey) return;
      event.preventDefault();
      const offset = body.contains(event.target as Node | null) ? this.bodyStart + linesBefore(body, event.clientX, event.clientY) : 0;
      const doc = view.state.doc;
      const first = doc.lineAt(view.posAtDOM(box)).number;
      const line = doc.line(Math.min(first + Math.min(offset, this.lastLine), doc.lines));
      view.dispatch({ selection: { anchor: line.to }, userEvent: "select.pointer" });
      view.focus();
    });
    return box;
  }
  ignoreEvent() {
    return true;
  }
}

// How many line ends of the body's text come before the point, where the
// page can tell the character under a point; else none.
function linesBefore(body: HTMLElement, x: number, y: number): number {
  const at = typeof document.caretRangeFromPoint === "function" ? document.caretRangeFromPoint(x, y) : null;
  const text = body.firstChild;
  if (at === null || text === null || at.startContainer !== text) return 0;
  return (text.textContent ?? "").slice(0, at.startOffset).split("\n").length - 1;
}

export class DetailsWidget extends WidgetType {
  constructor(
    readonly summary: string,
    readonly content: string,
  ) {
    super();
  }
  eq(other: DetailsWidget) {
    return other.summary === this.summary && other.content === this.content;
  }
  toDOM() {
    const box = element("details", "cm-preview-details");
    box.append(element("summary", "cm-preview-details__summary", this.summary), element("div", "cm-preview-details__content", this.content));
    return box;
  }
  ignoreEvent() {
    return true;
  }
}

export class DefinitionsWidget extends WidgetType {
  constructor(readonly items: { term: string; definitions: string[] }[]) {
    super();
  }
  eq(other: DefinitionsWidget) {
    return JSON.stringify(other.items) === JSON.stringify(this.items);
  }
  toDOM() {
    const list = element("dl", "cm-preview-definitions");
    for (const item of this.items) {
      list.append(element("dt", undefined, item.term));
      for (const definition of item.definitions) list.append(element("dd", undefined, definition));
    }
    return list;
  }
}

export class FootnoteWidget extends WidgetType {
  constructor(
    readonly label: string,
    readonly text: string | null,
    readonly title: string,
  ) {
    super();
  }
  eq(other: FootnoteWidget) {
    return other.label === this.label && other.text === this.text && other.title === this.title;
  }
  toDOM() {
    if (this.text === null) {
      const ref = element("sup", "cm-preview-footnote-ref", `[${this.label}]`);
      ref.title = `${this.title} ${this.label}`;
      return ref;
    }
    const box = element("span", "cm-preview-footnote");
    box.append(element("span", "cm-preview-footnote__label", `[${this.label}]`), element("span", "cm-preview-footnote__text", this.text));
    return box;
  }
}

export class FoldToggleWidget extends WidgetType {
  constructor(
    readonly folded: boolean,
    readonly title: string,
    readonly toggle: (view: EditorView, pos: number) => void,
  ) {
    super();
  }
  eq(other: FoldToggleWidget) {
    return other.folded === this.folded && other.title === this.title;
  }
  toDOM(view: EditorView) {
    const button = element("button", "cm-preview-fold", this.folded ? "▶" : "▼");
    button.type = "button";
    button.title = this.title;
    button.setAttribute("aria-label", this.title);
    button.setAttribute("aria-expanded", this.folded ? "false" : "true");
    button.addEventListener("mousedown", (event) => event.preventDefault());
    button.addEventListener("click", (event) => {
      event.preventDefault();
      this.toggle(view, view.posAtDOM(button));
    });
    return button;
  }
  ignoreEvent() {
    return true;
  }
}

export class FormulaWidget extends WidgetType {
  constructor(
    readonly source: string,
    readonly display: boolean,
  ) {
    super();
  }
  eq(other: FormulaWidget) {
    return other.source === this.source && other.display === this.display;
  }
  toDOM() {
    const box = element(this.display ? "div" : "span", this.display ? "cm-preview-maths cm-preview-maths--display" : "cm-preview-maths", this.source);
    renderFormula(this.source, this.display).then(
      (html) => {
        if (!box.isConnected) return;
        box.innerHTML = html;
        box.classList.add("cm-preview-maths--drawn");
      },
      () => box.classList.add("cm-preview-maths--error"),
    );
    return box;
  }
}

export const ZOOM_STEPS = [0.75, 1, 1.25, 1.5];

export class DiagramWidget extends WidgetType {
  constructor(
    readonly key: string,
    readonly source: string,
    readonly labels: PreviewLabels,
    readonly zoom: Map<string, number>,
  ) {
    super();
  }
  eq(other: DiagramWidget) {
    return other.key === this.key && other.labels === this.labels && other.zoom === this.zoom;
  }
  toDOM() {
    const box = element("div", "cm-preview-diagram");
    const toolbar = element("div", "cm-preview-diagram__toolbar");
    const out = element("button", "cm-preview-diagram__zoom", "-");
    const label = element("span", "cm-preview-diagram__level");
    const into = element("button", "cm-preview-diagram__zoom", "+");
    out.type = into.type = "button";
    out.setAttribute("aria-label", this.labels.mermaidZoomOut);
    out.title = this.labels.mermaidZoomOut;
    into.setAttribute("aria-label", this.labels.mermaidZoomIn);
    into.title = this.labels.mermaidZoomIn;
    label.setAttribute("aria-live", "polite");
    toolbar.append(out, label, into);
    const canvas = element("div", "cm-preview-diagram__canvas");
    const drawing = element("div", "cm-preview-diagram__drawing", this.labels.mermaidRenderError);
    drawing.classList.add("cm-preview-diagram__drawing--pending");
    canvas.append(drawing);
    box.append(toolbar, canvas);
    const show = () => {
      const index = this.zoom.get(this.key) ?? 1;
      label.textContent = `${Math.round(ZOOM_STEPS[index] * 100)}%`;
      box.dataset.zoom = String(ZOOM_STEPS[index]);
      out.disabled = index === 0;
      into.disabled = index === ZOOM_STEPS.length - 1;
      // The fallback text keeps its size; only a drawing is scaled.
      drawing.style.transform = box.dataset.state === "drawn" ? `scale(${ZOOM_STEPS[index]})` : "";
    };
    const step = (by: number) => (event: Event) => {
      event.preventDefault();
      const index = Math.max(0, Math.min(ZOOM_STEPS.length - 1, (this.zoom.get(this.key) ?? 1) + by));
      this.zoom.set(this.key, index);
      show();
    };
    out.addEventListener("mousedown", (event) => event.preventDefault());
    into.addEventListener("mousedown", (event) => event.preventDefault());
    out.addEventListener("click", step(-1));
    into.addEventListener("click", step(1));
    show();
    renderDiagram(this.source).then(
      (svg) => {
        if (!box.isConnected) return;
        drawing.innerHTML = svg;
        drawing.classList.remove("cm-preview-diagram__drawing--pending");
        box.dataset.state = "drawn";
        show();
      },
      () => {
        box.dataset.state = "failed";
      },
    );
    return box;
  }
  ignoreEvent() {
    return true;
  }
}

function applySize(img: HTMLImageElement, image: ImageRef) {
  const percent = (value: string | undefined) => value !== undefined && value.endsWith("%");
  if (image.width && !percent(image.width)) img.style.width = image.width;
  if (image.height && !percent(image.height)) img.style.height = image.height;
  if (image.maxWidth) img.style.maxWidth = image.maxWidth;
  img.addEventListener("load", () => {
    if (percent(image.width)) img.style.width = `${(img.naturalWidth * parseFloat(image.width!)) / 100}px`;
    if (percent(image.height)) img.style.height = `${(img.naturalHeight * parseFloat(image.height!)) / 100}px`;
  });
}

// What a failed image names: a data address is cut, its bytes say nothing.
function shownTarget(target: string): string {
  return target.length > 80 ? `${target.slice(0, 77)}...` : target;
}

export class ImageWidget extends WidgetType {
  // Where the image is read from, with a relative path already taken from the note's folder.
  readonly source: ImageSource;
  readonly resolved: { shown: string; absolute: string } | null;
  constructor(
    readonly image: ImageRef,
    readonly services: PreviewServices,
    readonly labels: PreviewLabels,
  ) {
    super();
    this.source = imageSource(image.target);
    this.resolved = this.source.kind === "relative" ? services.resolveRelativeImage(this.source.path) : null;
  }
  eq(other: ImageWidget) {
    const a = other.image;
    const b = this.image;
    return (
      a.target === b.target &&
      a.alt === b.alt &&
      a.width === b.width &&
      a.height === b.height &&
      a.maxWidth === b.maxWidth &&
      other.labels === this.labels &&
      other.resolved?.absolute === this.resolved?.absolute
    );
  }
  toDOM() {
    const box = element("span", "cm-preview-image");
    const source = this.source;
    const path =
      source.kind === "local"
        ? source.path.trim()
        : source.kind === "relative"
          ? (this.resolved?.shown ?? source.path)
          : source.kind === "remote"
            ? source.url
            : shownTarget(source.url);
    const fail = () => {
      const parts: HTMLElement[] = [];
      if (this.image.alt.trim() !== "") parts.push(element("span", "cm-preview-image__alt", this.image.alt.trim()));
      const error = element("span", "cm-preview-image__error", this.labels.imageLoadFailed(path));
      error.title = source.kind === "relative" && this.resolved !== null ? this.resolved.absolute : path;
      parts.push(error);
      box.replaceChildren(...parts);
      box.dataset.state = "failed";
    };
    const show = (src: string) => {
      const img = element("img", "cm-preview-image__img");
      img.alt = this.image.alt;
      img.referrerPolicy = "no-referrer";
      applySize(img, this.image);
      img.addEventListener("load", () => (box.dataset.state = "loaded"));
      img.addEventListener("error", fail);
      img.src = src;
      box.replaceChildren(img);
    };
    const load = (loading: Promise<string>) => {
      box.dataset.state = "loading";
      loading.then((url) => {
        if (!url.startsWith("data:")) fail();
        else show(url);
      }, fail);
    };
    if (source.kind === "local") {
      load(this.services.loadLocalImage(source.path.trim()));
    } else if (source.kind === "relative") {
      if (this.resolved === null) fail();
      else load(this.services.loadLocalImage(this.resolved.absolute));
    } else if (source.kind === "remote" && remoteImageAllowed(source.url)) {
      load(this.services.loadRemoteImage(source.url));
    } else if (source.kind === "remote") {
      box.dataset.state = "blocked";
      const button = element("button", "cm-preview-image__load", this.labels.remoteImageLoad(source.host));
      button.type = "button";
      button.addEventListener("mousedown", (event) => event.preventDefault());
      button.addEventListener("click", (event) => {
        event.preventDefault();
        allowRemoteImage(source.url);
        load(this.services.loadRemoteImage(source.url));
      });
      box.append(element("span", "cm-preview-image__alt", this.image.alt), button);
    } else {
      show(source.url);
    }
    return box;
  }
  ignoreEvent() {
    return true;
  }
}

export class LinkCardWidget extends WidgetType {
  constructor(
    readonly url: string,
    readonly services: PreviewServices,
  ) {
    super();
  }
  eq(other: LinkCardWidget) {
    return other.url === this.url;
  }
  toDOM() {
    const card = element("a", "cm-preview-link-card");
    card.href = this.url;
    card.rel = "noopener noreferrer";
    card.target = "_blank";
    let host: string;
    try {
      host = new URL(this.url).host;
    } catch {
      host = this.url;
    }
    card.append(element("span", "cm-preview-link-card__host", host), element("span", "cm-preview-link-card__url", this.url));
    card.addEventListener("mousedown", (event) => event.preventDefault());
    card.addEventListener("click", (event) => {
      event.preventDefault();
      this.services.openUrl(this.url);
    });
    return card;
  }
  ignoreEvent() {
    return true;
  }
}
