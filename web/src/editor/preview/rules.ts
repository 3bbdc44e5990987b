// The pure rules of the live preview: which kinds a text asks for, where its
// blocks are, which markup characters a line hides, and how a table is read
// and written back. Nothing here touches the editor or the page.

export interface PreviewFlags {
  callouts: boolean;
  definitionLists: boolean;
  details: boolean;
  footnotes: boolean;
  images: boolean;
  linkCards: boolean;
  maths: boolean;
  diagrams: boolean;
}

export const NO_FLAGS: PreviewFlags = {
  callouts: false,
  definitionLists: false,
  details: false,
  footnotes: false,
  images: false,
  linkCards: false,
  maths: false,
  diagrams: false,
};

const FLAG_PATTERNS: [keyof PreviewFlags, RegExp][] = [
  ["callouts", /^>\s*\[!(note|tip|important|warning|caution)\]/im],
  ["definitionLists", /^:\s+\S/m],
  ["details", /<details>/i],
  ["footnotes", /\[\^[^\]]+\]/],
  ["images", /!\[[^\]]*\]\([^)]+\)|<img\b[^>]*\bsrc\s*=/i],
  ["linkCards", /^[ \t]*https?:\/\/\S+[ \t]*$/im],
  ["maths", /\$/],
  ["diagrams", /^[ \t]*```mermaid(\s|$)/im],
];

export function featureFlags(text: string, large: boolean): PreviewFlags {
  if (large) return NO_FLAGS;
  const flags = { ...NO_FLAGS };
  for (const [flag, pattern] of FLAG_PATTERNS) flags[flag] = pattern.test(text);
  return flags;
}

// ---- Blocks ---------------------------------------------------------------

export type CalloutKind = "note" | "tip" | "important" | "warning" | "caution";

const CALLOUT_KINDS: Record<string, CalloutKind> = {
  note: "note",
  info: "note",
  memo: "note",
  tip: "tip",
  hint: "tip",
  important: "important",
  warning: "warning",
  warn: "warning",
  caution: "caution",
  danger: "caution",
};

export function calloutKind(name: string): CalloutKind | null {
  return CALLOUT_KINDS[name.toLowerCase()] ?? null;
}

// Lines are numbered from 0 here; `to` is the last line of the block.
export type Block =
  | { kind: "fence"; from: number; to: number; language: string; source: string }
  | { kind: "table"; from: number; to: number }
  | { kind: "callout"; from: number; to: number; callout: CalloutKind; title: string; body: string }
  | { kind: "maths"; from: number; to: number; source: string }
  | { kind: "details"; from: number; to: number; summary: string | null; content: string }
  | { kind: "definitions"; from: number; to: number; items: { term: string; definitions: string[] }[] };

export const LINE_FENCE = 1;
export const LINE_TABLE = 2;
export const LINE_CALLOUT = 4;
export const LINE_MATHS = 8;

export interface Structure {
  lineFlags: Uint8Array;
  blocks: Block[];
  // Line numbers of the headings of level two to six outside fences, with their level.
  headings: { line: number; level: number }[];
}

const FENCE_OPEN = /^\s*```/;
const FENCE_CLOSE = /^\s*```\s*$/;
const TABLE_LINE = /^\s*\|.*\|/;
const CALLOUT_COLON_OPEN = /^:::([A-Za-z_-]+)(?:\s+(.*))?$/;
const CALLOUT_QUOTE_OPEN = /^\s*>\s*\[!([A-Za-z]+)\](.*)$/;
const DEFINITION_LINE = /^:\s/;
const TERM_EXCLUDED = /^(:|#|>|-|\*|\d+\.|\|)/;

function fenceFlags(lines: string[], flags: Uint8Array) {
  let open = false;
  for (let i = 0; i < lines.length; i++) {
    const opener = FENCE_OPEN.test(lines[i]);
    if (opener || open) flags[i] |= LINE_FENCE;
    if (opener) open = !open;
  }
}

function fencedBlocks(lines: string[], blocks: Block[]) {
  let count = 0;
  for (let i = 0; i < lines.length; i++) {
    if (!FENCE_OPEN.test(lines[i])) continue;
    count++;
    if (count % 2 === 0) continue;
    const language = /^\s*```(\w*)/.exec(lines[i])?.[1] ?? "";
    let end = -1;
    for (let j = i + 1; j < lines.length; j++) {
      if (FENCE_CLOSE.test(lines[j])) {
        end = j;
        break;
      }
    }
    if (end < 0) continue;
    blocks.push({ kind: "fence", from: i, to: end, language, source: lines.slice(i + 1, end).join("\n") });
  }
}

function tableBlocks(lines: string[], flags: Uint8Array, blocks: Block[]) {
  for (let i = 0; i < lines.length;) {
    if (!TABLE_LINE.test(lines[i]) || flags[i] & LINE_FENCE) {
      i++;
      continue;
    }
    let end = i;
    while (end + 1 < lines.length && TABLE_LINE.test(lines[end + 1]) && !(flags[end + 1] & LINE_FENCE)) end++;
    if (end > i) {
      blocks.push({ kind: "table", from: i, to: end });
      for (let k = i; k <= end; k++) flags[k] |= LINE_TABLE;
    }
    i = end + 1;
  }
}

function calloutBlocks(lines: string[], flags: Uint8Array, blocks: Block[]) {
  for (let i = 0; i < lines.length; i++) {
    if (flags[i] & (LINE_FENCE | LINE_TABLE | LINE_CALLOUT)) continue;
    const colon = CALLOUT_COLON_OPEN.exec(lines[i].trim());
    if (colon !== null) {
      const kind = calloutKind(colon[1]);
      let end = -1;
      for (let j = i + 1; j < lines.length; j++) {
        if (lines[j].trim() === ":::") {
          end = j;
          break;
        }
      }
      if (kind !== null && end > 0) {
        blocks.push({
          kind: "callout",
          from: i,
          to: end,
          callout: kind,
          title: (colon[2] ?? "").trim(),
          body: lines
            .slice(i + 1, end)
            .join("\n")
            .trim(),
        });
        for (let k = i; k <= end; k++) flags[k] |= LINE_CALLOUT;
        i = end;
      }
      continue;
    }
    const quote = CALLOUT_QUOTE_OPEN.exec(lines[i]);
    if (quote === null) continue;
    const kind = calloutKind(quote[1]);
    if (kind === null) continue;
    let end = i;
    const body: string[] = [];
    while (end + 1 < lines.length && /^\s*>/.test(lines[end + 1]) && !(flags[end + 1] & LINE_FENCE)) {
      end++;
      body.push(lines[end].replace(/^\s*> ?/, ""));
    }
    blocks.push({ kind: "callout", from: i, to: end, callout: kind, title: quote[2].trim(), body: body.join("\n").trim() });
    for (let k = i; k <= end; k++) flags[k] |= LINE_CALLOUT;
    i = end;
  }
}

function mathsBlocks(lines: string[], flags: Uint8Array, blocks: Block[]) {
  for (let i = 0; i < lines.length; i++) {
    if (flags[i] & LINE_FENCE || lines[i].trim() !== "$$") continue;
    let end = -1;
    for (let j = i + 1; j < lines.length; j++) {
      if (flags[j] & LINE_FENCE) break;
      if (lines[j].trim() === "$$") {
        end = j;
        break;
      }
    }
    if (end < 0) continue;
    blocks.push({ kind: "maths", from: i, to: end, source: lines.slice(i + 1, end).join("\n") });
    for (let k = i; k <= end; k++) flags[k] |= LINE_MATHS;
    i = end;
  }
}

const SUMMARY_LINE = /^\s*<summary>(.*)<\/summary>\s*$/i;

function detailsBlocks(lines: string[], flags: Uint8Array, blocks: Block[]) {
  for (let i = 0; i < lines.length; i++) {
    if (flags[i] & LINE_FENCE || lines[i].trim().toLowerCase() !== "<details>") continue;
    let end = -1;
    for (let j = i + 1; j < lines.length; j++) {
      if (lines[j].trim().toLowerCase() === "</details>") {
        end = j;
        break;
      }
    }
    if (end < 0) continue;
    const inner = lines.slice(i + 1, end);
    const summary = inner.length > 0 ? SUMMARY_LINE.exec(inner[0]) : null;
    blocks.push({
      kind: "details",
      from: i,
      to: end,
      summary: summary ? summary[1].trim() : null,
      content: (summary ? inner.slice(1) : inner).join("\n").trim(),
    });
    i = end;
  }
}

function isTerm(line: string): boolean {
  return line.trim() !== "" && !TERM_EXCLUDED.test(line);
}

function definitionBlocks(lines: string[], flags: Uint8Array, blocks: Block[]) {
  for (let i = 0; i + 1 < lines.length; i++) {
    if (flags[i] & LINE_FENCE || !isTerm(lines[i]) || !DEFINITION_LINE.test(lines[i + 1])) continue;
    const items: { term: string; definitions: string[] }[] = [];
    let at = i;
    while (at + 1 < lines.length && !(flags[at] & LINE_FENCE) && isTerm(lines[at]) && DEFINITION_LINE.test(lines[at + 1])) {
      const item = { term: lines[at].trim(), definitions: [] as string[] };
      at++;
      while (at < lines.length && DEFINITION_LINE.test(lines[at])) {
        item.definitions.push(lines[at].replace(/^:\s+/, "").trim());
        at++;
      }
      items.push(item);
    }
    blocks.push({ kind: "definitions", from: i, to: at - 1, items });
    i = at - 1;
  }
}

const HEADING = /^(#{2,6})\s/;

export function analyse(lines: string[], flags: PreviewFlags): Structure {
  const lineFlags = new Uint8Array(lines.length);
  const blocks: Block[] = [];
  fenceFlags(lines, lineFlags);
  fencedBlocks(lines, blocks);
  tableBlocks(lines, lineFlags, blocks);
  if (flags.callouts) calloutBlocks(lines, lineFlags, blocks);
  if (flags.maths) mathsBlocks(lines, lineFlags, blocks);
  if (flags.details) detailsBlocks(lines, lineFlags, blocks);
  if (flags.definitionLists) definitionBlocks(lines, lineFlags, blocks);
  const headings: { line: number; level: number }[] = [];
  for (let i = 0; i < lines.length; i++) {
    if (lineFlags[i] & LINE_FENCE) continue;
    const heading = HEADING.exec(lines[i]);
    if (heading !== null) headings.push({ line: i, level: heading[1].length });
  }
  blocks.sort((a, b) => a.from - b.from);
  return { lineFlags, blocks, headings };
}

// The lines a folded heading hides: from the next line to the line before the
// next heading of the same or a higher level, or to the end; null when empty.
export function foldRange(lines: string[], flags: Uint8Array, line: number): { from: number; to: number } | null {
  const own = HEADING.exec(lines[line]);
  if (own === null || flags[line] & LINE_FENCE) return null;
  const level = own[1].length;
  let end = lines.length - 1;
  for (let i = line + 1; i < lines.length; i++) {
    if (flags[i] & LINE_FENCE) continue;
    const next = /^(#{1,6})\s/.exec(lines[i]);
    if (next !== null && next[1].length <= level) {
      end = i - 1;
      break;
    }
  }
  return end > line ? { from: line + 1, to: end } : null;
}

// ---- Inline markup --------------------------------------------------------

export type Hidden =
  { kind: "hide"; from: number; to: number } | { kind: "mark"; from: number; to: number; className: string; target?: string; color?: string };

interface Candidate {
  from: number;
  to: number;
  parts: Hidden[];
  // A coloured span wrapped in stars takes the stars along and wins over them.
  first?: boolean;
}

const ESCAPABLE = "*_~`\\[](){}#>+-!|";

// A link target without surrounding angle brackets and a trailing title.
export function cleanTarget(raw: string): string {
  let target = raw.trim();
  target = target.replace(/\s+("[^"]*"|'[^']*'|\([^)]*\))$/, "").trim();
  if (target.startsWith("<") && target.endsWith(">")) target = target.slice(1, -1).trim();
  return target;
}

// The first colour token of a style value or colour attribute, up to ";",
// trimmed; the caller checks that the page accepts it as a colour.
export function colorToken(style: string | null, attribute: string | null): string | null {
  if (style !== null) {
    const match = /^\s*color\s*:\s*([^;]*)/i.exec(style);
    if (match !== null) return match[1].trim() || null;
  }
  if (attribute !== null) return attribute.split(";")[0].trim() || null;
  return null;
}

function wrapped(text: string, pattern: RegExp, marker: number, extra?: (from: number, to: number) => Hidden[]): Candidate[] {
  const out: Candidate[] = [];
  for (const match of text.matchAll(pattern)) {
    const from = match.index ?? 0;
    const to = from + match[0].length;
    const parts: Hidden[] = [
      { kind: "hide", from, to: from + marker },
      { kind: "hide", from: to - marker, to },
    ];
    if (extra) parts.push(...extra(from + marker, to - marker));
    out.push({ from, to, parts });
  }
  return out;
}

// Markup around a marked text: what comes before and after it is hidden.
function enclosed(
  from: number,
  innerFrom: number,
  innerTo: number,
  to: number,
  mark: Omit<Extract<Hidden, { kind: "mark" }>, "kind" | "from" | "to">,
  first = false,
): Candidate {
  return {
    from,
    to,
    first,
    parts: [
      { kind: "hide", from, to: innerFrom },
      { kind: "mark", from: innerFrom, to: innerTo, ...mark },
      { kind: "hide", from: innerTo, to },
    ],
  };
}

function overlaps(a: { from: number; to: number }, list: { from: number; to: number }[]): boolean {
  return list.some((b) => a.from < b.to && b.from < a.to);
}

const SPAN = /<span\b([^>]*)>(.*?)<\/span>/gi;

function attribute(attributes: string, name: string): string | null {
  const match = new RegExp(`\\b${name}\\s*=\\s*(?:"([^"]*)"|'([^']*)'|([^\\s>]+))`, "i").exec(attributes);
  return match === null ? null : (match[1] ?? match[2] ?? match[3] ?? "");
}

// The markup characters a line hides and the marks it gets, sorted and without
// overlaps. `images` are the ranges of images on the line, which win.
export function hidingCandidates(text: string, images: { from: number; to: number }[] = [], acceptsColor: (token: string) => boolean = () => true): Hidden[] {
  const candidates: Candidate[] = [];
  for (let i = 0; i + 1 < text.length; i++) {
    if (text[i] === "\\" && ESCAPABLE.includes(text[i + 1])) {
      candidates.push({ from: i, to: i + 2, parts: [{ kind: "hide", from: i, to: i + 1 }] });
      i++;
    }
  }
  candidates.push(...wrapped(text, /(?<!\*)\*\*\*(?!\*)(?=\S)(.+?)(?<=\S)\*\*\*(?!\*)/g, 3));
  const triple = [...candidates];
  for (const c of wrapped(text, /(?<!\*)\*\*(?!\*)(?=\S)(.+?)(?<=\S)\*\*(?!\*)/g, 2)) if (!overlaps(c, triple)) candidates.push(c);
  candidates.push(...wrapped(text, /~~(?=\S)(.+?)(?<=\S)~~/g, 2, (from, to) => [{ kind: "mark", from, to, className: "cm-preview-strike" }]));
  candidates.push(...wrapped(text, /`([^`]+)`/g, 1));
  const before = [...candidates];
  for (const c of wrapped(text, /(?<![*\\])\*(?![*\s])(.+?)(?<![*\s\\])\*(?!\*)/g, 1)) if (!overlaps(c, before)) candidates.push(c);
  for (const match of text.matchAll(/(?<!!)\[([^\]]+)\]\(([^)]*)\)/g)) {
    const from = match.index ?? 0;
    const labelEnd = from + 1 + match[1].length;
    candidates.push(enclosed(from, from + 1, labelEnd, from + match[0].length, { className: "cm-preview-link", target: cleanTarget(match[2]) }));
  }
  for (const match of text.matchAll(/<(https?:\/\/[^\s>]+)>/g)) {
    const from = match.index ?? 0;
    const to = from + match[0].length;
    candidates.push(enclosed(from, from + 1, to - 1, to, { className: "cm-preview-link", target: match[1] }));
  }
  for (const match of text.matchAll(SPAN)) {
    const from = match.index ?? 0;
    const to = from + match[0].length;
    const style = attribute(match[1], "style");
    const token = colorToken(style !== null && /^\s*color\s*:/i.test(style) ? style : null, attribute(match[1], "color"));
    if (token === null || !acceptsColor(token)) continue;
    const openEnd = from + match[0].indexOf(">") + 1;
    const closeStart = to - "</span>".length;
    let className = "cm-preview-color";
    let stars = /(?<!\*)(\*{1,3})$/.exec(text.slice(0, from))?.[1] ?? "";
    if (stars !== "" && text.slice(to, to + stars.length) === stars && text[to + stars.length] !== "*") {
      className += stars.length === 3 ? " cm-preview-bold cm-preview-italic" : stars.length === 2 ? " cm-preview-bold" : " cm-preview-italic";
    } else {
      stars = "";
    }
    const n = stars.length;
    candidates.push(enclosed(from - n, openEnd, closeStart, to + n, { className, color: token }, n > 0));
  }
  candidates.sort((a, b) => a.from - b.from || Number(b.first ?? false) - Number(a.first ?? false));
  const kept: Hidden[] = [];
  let end = -1;
  for (const candidate of candidates) {
    if (candidate.from < end || overlaps(candidate, images)) continue;
    kept.push(...candidate.parts.filter((part) => part.to > part.from));
    end = candidate.to;
  }
  return kept.sort((a, b) => a.from - b.from || a.to - b.to);
}

// Inline formulas: text between single dollar signs, not next to another
// dollar sign, non-empty, on one line.
export function inlineFormulas(text: string): { from: number; to: number; source: string }[] {
  const out: { from: number; to: number; source: string }[] = [];
  for (const match of text.matchAll(/(?<![$\\])\$(?!\$)([^$\n]+?)(?<!\\)\$(?!\$)/g)) {
    const from = match.index ?? 0;
    out.push({ from, to: from + match[0].length, source: match[1] });
  }
  return out;
}

export function internalLinks(text: string): { from: number; to: number; target: string; labelFrom: number; labelTo: number }[] {
  const out = [];
  for (const match of text.matchAll(/\[\[([^\]|\n]*)(?:\|([^\]\n]*))?\]\]/g)) {
    if (match[1].trim() === "") continue;
    const from = match.index ?? 0;
    const to = from + match[0].length;
    const labelFrom = match[2] === undefined ? from + 2 : from + 3 + match[1].length;
    out.push({ from, to, target: match[1].trim(), labelFrom, labelTo: to - 2 });
  }
  return out;
}

export function isHorizontalRule(text: string): boolean {
  return /^[-*_]{3,}$/.test(text.trim()) && /^\s*(---|\*\*\*|___)/.test(text);
}

// ---- Images ---------------------------------------------------------------

export interface ImageRef {
  from: number;
  to: number;
  alt: string;
  target: string;
  width?: string;
  height?: string;
  maxWidth?: string;
}

const SIZE = /^(\d+(?:\.\d+)?)(px|%|rem|em|vw|vh)?$|^(auto|fit-content|max-content|min-content)$/;

export function cssSize(value: string | null | undefined): string | undefined {
  if (value === null || value === undefined) return undefined;
  const trimmed = value.trim().toLowerCase();
  const match = SIZE.exec(trimmed);
  if (match === null) return undefined;
  if (match[3] !== undefined) return match[3];
  return match[1] + (match[2] ?? "px");
}

function styleValue(style: string | null, name: string): string | null {
  if (style === null) return null;
  for (const declaration of style.split(";")) {
    const [key, ...rest] = declaration.split(":");
    if (key.trim().toLowerCase() === name) return rest.join(":").trim();
  }
  return null;
}

export function imagesOf(text: string): ImageRef[] {
  const out: ImageRef[] = [];
  for (const match of text.matchAll(/!\[([^\]]*)\]\(([^)]+)\)/g)) {
    const from = match.index ?? 0;
    out.push({ from, to: from + match[0].length, alt: match[1], target: cleanTarget(match[2]) });
  }
  for (const match of text.matchAll(/<img\b([^>]*?)\/?>(?:<\/img>)?/gi)) {
    const attributes = match[1];
    const src = attribute(attributes, "src");
    if (src === null || src.trim() === "") continue;
    const from = match.index ?? 0;
    const style = attribute(attributes, "style");
    out.push({
      from,
      to: from + match[0].length,
      alt: attribute(attributes, "alt") ?? "",
      target: cleanTarget(src),
      width: cssSize(attribute(attributes, "width")) ?? cssSize(styleValue(style, "width")),
      height: cssSize(attribute(attributes, "height")) ?? cssSize(styleValue(style, "height")),
      maxWidth: cssSize(styleValue(style, "max-width")),
    });
  }
  return out.sort((a, b) => a.from - b.from);
}

export type ImageSource =
  { kind: "local"; path: string } | { kind: "relative"; path: string } | { kind: "remote"; url: string; host: string } | { kind: "other"; url: string };

function decodedPath(path: string): string {
  try {
    return decodeURIComponent(path);
  } catch {
    // A malformed escape stays as written.
    return path;
  }
}

// Where an image target points: a local file (absolute path or file address),
// a file beside the note (a relative path, resolved by the caller against the
// note's folder), a web address (in the form the web view would request), or
// anything else, used as written.
export function imageSource(target: string): ImageSource {
  if (/^file:\/\//i.test(target)) {
    let path = decodedPath(target.replace(/^file:\/\//i, ""));
    if (/^\/[A-Za-z]:[\\/]/.test(path)) path = path.slice(1);
    return { kind: "local", path };
  }
  if (/^\/(?!\/)/.test(target) || /^[A-Za-z]:[\\/]/.test(target)) return { kind: "local", path: target };
  // A web address is told by how it parses, as the web view reads it: it takes
  // "http:/host/x", "http:\\host\x" and "HTTP:host/x" for "http://host/x" too.
  let parsed: URL | null;
  try {
    parsed = new URL(target);
  } catch {
    parsed = null;
  }
  if (parsed !== null && (parsed.protocol === "http:" || parsed.protocol === "https:")) {
    return { kind: "remote", url: parsed.href, host: parsed.host };
  }
  // No scheme, not protocol-relative and not a fragment: a path from the note's folder.
  if (parsed === null && target !== "" && !target.startsWith("//") && !target.startsWith("#") && !/^[A-Za-z][\w+.-]*:/.test(target)) {
    return { kind: "relative", path: decodedPath(target) };
  }
  return { kind: "other", url: target };
}

// A relative image path read from a note's folder (workspace-relative, such
// as "notes/garden"; empty for the workspace itself): the file's
// workspace-relative path and its absolute path under `workspaceRoot`. A path
// that climbs out of the workspace has none.
export function resolveNoteRelativePath(workspaceRoot: string, folder: string, relative: string): { shown: string; absolute: string } | null {
  const root = workspaceRoot.replace(/\/+$/, "");
  if (root === "") return null;
  const parts = folder.split("/").filter((part) => part !== "" && part !== ".");
  for (const part of relative.split("/")) {
    if (part === "" || part === ".") continue;
    if (part === "..") {
      if (parts.length === 0) return null;
      parts.pop();
    } else {
      parts.push(part);
    }
  }
  if (parts.length === 0) return null;
  const shown = parts.join("/");
  return { shown, absolute: `${root}/${shown}` };
}

export function linkCardAddress(text: string): string | null {
  const trimmed = text.trim();
  return /^https?:\/\/\S+$/i.test(trimmed) ? trimmed : null;
}

export function footnotes(text: string): { definition: { label: string; text: string } | null; references: { from: number; to: number; label: string }[] } {
  const definition = /^\[\^(\w+)\]:(.*)$/.exec(text);
  if (definition !== null) return { definition: { label: definition[1], text: definition[2].trim() }, references: [] };
  const references = [];
  for (const match of text.matchAll(/\[\^(\w+)\]/g)) {
    const from = match.index ?? 0;
    references.push({ from, to: from + match[0].length, label: match[1] });
  }
  return { definition: null, references };
}

// ---- Tables ---------------------------------------------------------------

export type Alignment = "left" | "center" | "right" | null;

export interface Table {
  rows: string[][];
  alignments: Alignment[];
}

// Splits at pipes that no backslash escapes; the escapes stay as written.
export function splitRow(line: string): string[] {
  let text = line.trim();
  if (text.startsWith("|")) text = text.slice(1);
  if (text.endsWith("|") && !text.endsWith("\\|")) text = text.slice(0, -1);
  const cells: string[] = [];
  let current = "";
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === "\\" && i + 1 < text.length) {
      current += c + text[i + 1];
      i++;
    } else if (c === "|") {
      cells.push(current);
      current = "";
    } else {
      current += c;
    }
  }
  cells.push(current);
  return cells.map((cell) => cell.trim().replace(/<br\s*\/?>/gi, "\n"));
}

function alignmentOf(cell: string): Alignment | undefined {
  if (!/^:?-+:?$/.test(cell)) return undefined;
  const left = cell.startsWith(":");
  const right = cell.endsWith(":");
  return left && right ? "center" : right ? "right" : left ? "left" : null;
}

export function readTable(lines: string[]): Table {
  const rows = lines.map(splitRow);
  let alignments: Alignment[] = [];
  const delimiter = rows.findIndex((row) => row.every((cell) => alignmentOf(cell) !== undefined));
  if (delimiter >= 0) {
    alignments = rows[delimiter].map((cell) => alignmentOf(cell) ?? null);
    rows.splice(delimiter, 1);
  }
  if (rows.length === 0) rows.push([""]);
  return { rows, alignments };
}

// An unescaped pipe in a cell gets a backslash, so it stays inside its cell.
export function escapeCell(cell: string): string {
  let out = "";
  for (let i = 0; i < cell.length; i++) {
    if (cell[i] === "\\" && i + 1 < cell.length) {
      out += cell[i] + cell[i + 1];
      i++;
    } else if (cell[i] === "|") {
      out += "\\|";
    } else if (cell[i] === "\n") {
      out += "<br>";
    } else {
      out += cell[i];
    }
  }
  return out;
}

export function columnCount(table: Table): number {
  return Math.max(table.alignments.length, ...table.rows.map((row) => row.length), 1);
}

export function writeTable(table: Table): string {
  const columns = columnCount(table);
  const fit = (row: string[]) => Array.from({ length: columns }, (_, i) => escapeCell(row[i] ?? ""));
  const line = (cells: string[]) => "| " + cells.join(" | ") + " |";
  const delimiter = Array.from({ length: columns }, (_, i) => {
    const a = table.alignments[i] ?? null;
    return a === "left" ? ":---" : a === "center" ? ":---:" : a === "right" ? "---:" : "---";
  });
  const out = [line(fit(table.rows[0] ?? [])), line(delimiter)];
  for (const row of table.rows.slice(1)) out.push(line(fit(row)));
  return out.join("\n");
}

export function columnWidth(table: Table, column: number): number {
  let longest = 0;
  for (const row of table.rows) for (const part of (row[column] ?? "").split("\n")) longest = Math.max(longest, part.length);
  return longest <= 10 ? 10 : Math.min(24, longest + 2);
}

// The web address a pointer at `offset` of the line is on: a Markdown link
// covering it, else a bare address covering it.
export function addressAt(text: string, offset: number): string | null {
  for (const match of text.matchAll(/(?<!!)\[([^\]]*)\]\(([^)]*)\)/g)) {
    const from = match.index ?? 0;
    if (offset >= from && offset <= from + match[0].length) {
      const target = cleanTarget(match[2]);
      return /^https?:\/\//i.test(target) ? target : null;
    }
  }
  for (const match of text.matchAll(/https?:\/\/[^\s<>()[\]]+/gi)) {
    const from = match.index ?? 0;
    if (offset >= from && offset <= from + match[0].length) return match[0].replace(/[.,;:!?]+$/, "");
  }
  return null;
}
