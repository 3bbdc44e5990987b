// The light Markdown that model-written text is shown in (concept bodies on
// the wiki page, answers on the dialogue screen): blocks of lines, and inline
// pieces found left to right. Each screen chooses its inline forms; the pieces
// are rendered as elements, so none of the text reaches the page as HTML.

const BULLET_LINE = /^\s*[-*+]\s+/;
const NUMBERED_LINE = /^\s*\d+\.\s+/;
const QUOTE_LINE = /^\s*>\s?/;
const FENCE_OPEN = /^```([\w-]*)\s*$/;
const HEADING_LINE = /^(#{1,6})\s+(.*\S)\s*$/;

function isBlank(text: string): boolean {
  return text.trim() === "";
}

export function listKind(line: string): "bullet" | "numbered" | null {
  if (BULLET_LINE.test(line)) return "bullet";
  if (NUMBERED_LINE.test(line)) return "numbered";
  return null;
}

// --- Blocks --------------------------------------------------------------------

export type Block =
  | { kind: "code"; language: string; text: string }
  | { kind: "heading"; level: number; text: string }
  | { kind: "list"; ordered: boolean; items: string[] }
  | { kind: "quote"; text: string }
  | { kind: "paragraph"; text: string };

function startsBlock(line: string): boolean {
  return isBlank(line) || HEADING_LINE.test(line) || FENCE_OPEN.test(line) || listKind(line) !== null || QUOTE_LINE.test(line);
}

export function parseBlocks(source: string): Block[] {
  const lines = source.replaceAll("\r\n", "\n").split("\n");
  const blocks: Block[] = [];
  let index = 0;
  while (index < lines.length) {
    const line = lines[index];
    if (isBlank(line)) {
      index += 1;
      continue;
    }
    const fence = FENCE_OPEN.exec(line);
    if (fence !== null) {
      const code: string[] = [];
      index += 1;
      while (index < lines.length && !lines[index].startsWith("```")) code.push(lines[index++]);
      index += 1;
      blocks.push({ kind: "code", language: fence[1], text: code.join("\n") });
      continue;
    }
    const heading = HEADING_LINE.exec(line);
    if (heading !== null) {
      blocks.push({ kind: "heading", level: heading[1].length, text: heading[2].trim() });
      index += 1;
      continue;
    }
    const kind = listKind(line);
    if (kind !== null) {
      const marker = kind === "bullet" ? BULLET_LINE : NUMBERED_LINE;
      const items: string[] = [];
      while (index < lines.length && listKind(lines[index]) === kind) items.push(lines[index++].replace(marker, "").trim());
      blocks.push({ kind: "list", ordered: kind === "numbered", items });
      continue;
    }
    if (QUOTE_LINE.test(line)) {
      const quoted: string[] = [];
      while (index < lines.length && QUOTE_LINE.test(lines[index])) quoted.push(lines[index++].replace(QUOTE_LINE, "").trim());
      blocks.push({ kind: "quote", text: quoted.join(" ") });
      continue;
    }
    const paragraph = [line.trim()];
    index += 1;
    while (index < lines.length && !startsBlock(lines[index])) paragraph.push(lines[index++].trim());
    blocks.push({ kind: "paragraph", text: paragraph.join(" ") });
  }
  return blocks;
}

// --- Inline pieces ---------------------------------------------------------------

export type Inline =
  | { kind: "text"; text: string }
  | { kind: "conceptLink"; name: string }
  | { kind: "link"; text: string; href: string }
  | { kind: "code"; text: string }
  | { kind: "strong"; children: Inline[] }
  | { kind: "emphasis"; children: Inline[] }
  | { kind: "sourceRef"; sourceId: string; raw: string };

interface InlineForm {
  pattern: RegExp;
  make: (match: RegExpExecArray, forms: InlineForms) => Inline;
}
export type InlineForms = readonly InlineForm[];

const CONCEPT_LINK_FORM: InlineForm = {
  pattern: /\[\[([^[\]]+)\]\]/iy,
  make: (match) => ({ kind: "conceptLink", name: match[1] }),
};
const LINK_FORM: InlineForm = {
  pattern: /\[([^\]]*)\]\(((?:[^()]|\([^()]*\))*)\)/iy,
  make: (match) => {
    const href = safeLinkTarget(match[2]);
    return href === null ? { kind: "text", text: match[1] } : { kind: "link", text: match[1], href };
  },
};
const CODE_FORM: InlineForm = { pattern: /`([^`]+)`/iy, make: (match) => ({ kind: "code", text: match[1] }) };
const STRONG_FORM: InlineForm = {
  pattern: /\*\*(.+?)\*\*/iy,
  make: (match, forms) => ({ kind: "strong", children: parseInline(match[1], forms) }),
};
const EMPHASIS_FORM: InlineForm = {
  pattern: /\*([^*]+)\*/iy,
  make: (match, forms) => ({ kind: "emphasis", children: parseInline(match[1], forms) }),
};
const SOURCE_REF_FORM: InlineForm = {
  pattern: /\[([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})\]/iy,
  make: (match) => ({ kind: "sourceRef", sourceId: match[1].toLowerCase(), raw: match[0] }),
};

// A concept body: double-bracket concept links and bracketed source ids too.
export const BODY_INLINE: InlineForms = [CONCEPT_LINK_FORM, LINK_FORM, CODE_FORM, STRONG_FORM, EMPHASIS_FORM, SOURCE_REF_FORM];
// A dialogue answer: links, code, strong and emphasis only.
export const ANSWER_INLINE: InlineForms = [LINK_FORM, CODE_FORM, STRONG_FORM, EMPHASIS_FORM];

// The target of a Markdown link when it is an absolute web or mail address,
// normalised; any other scheme (javascript:, file:, data:) gives none.
export function safeLinkTarget(target: string): string | null {
  let url: URL;
  try {
    url = new URL(target.trim());
  } catch {
    return null;
  }
  return url.protocol === "http:" || url.protocol === "https:" || url.protocol === "mailto:" ? url.href : null;
}

export function parseInline(text: string, forms: InlineForms = BODY_INLINE): Inline[] {
  const pieces: Inline[] = [];
  let plain = "";
  let index = 0;
  const pushPlain = () => {
    if (plain !== "") pieces.push({ kind: "text", text: plain });
    plain = "";
  };
  outer: while (index < text.length) {
    for (const form of forms) {
      form.pattern.lastIndex = index;
      const match = form.pattern.exec(text);
      if (match === null) continue;
      pushPlain();
      pieces.push(form.make(match, forms));
      index += match[0].length;
      continue outer;
    }
    plain += text[index];
    index += 1;
  }
  pushPlain();
  return pieces;
}
