// The diagram and formula libraries, each loaded the first time a note needs
// it and shared by every editor of the page.

type Mermaid = typeof import("mermaid").default;
type Katex = typeof import("katex").default;

let mermaidLoad: Promise<Mermaid> | null = null;
let katexLoad: Promise<Katex> | null = null;
let diagramCounter = 0;

export function loadMermaid(): Promise<Mermaid> {
  mermaidLoad ??= import("mermaid").then(({ default: mermaid }) => {
    mermaid.initialize({ startOnLoad: false, securityLevel: "strict", suppressErrorRendering: true, theme: "base" });
    return mermaid;
  });
  return mermaidLoad;
}

export function loadKatex(): Promise<Katex> {
  katexLoad ??= Promise.all([import("katex"), import("katex/dist/katex.min.css")]).then(([module]) => module.default);
  return katexLoad;
}

// The diagram's SVG text; rejects when the source cannot be drawn.
export async function renderDiagram(source: string): Promise<string> {
  const mermaid = await loadMermaid();
  const { svg } = await mermaid.render(`cm-mermaid-${++diagramCounter}`, source);
  return svg;
}

export async function renderFormula(source: string, display: boolean): Promise<string> {
  const katex = await loadKatex();
  return katex.renderToString(source, { displayMode: display, throwOnError: false, output: "html", trust: false });
}

// Remote images the user allowed; each loads once for the page's life.
const allowedImages = new Set<string>();

export function allowRemoteImage(url: string) {
  allowedImages.add(url);
}

export function remoteImageAllowed(url: string): boolean {
  return allowedImages.has(url);
}
