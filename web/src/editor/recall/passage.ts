// Which passage of a note Recall is asked about: the selection, or the block
// around the cursor, cut to a size the backend is meant to read.

export type RecallContextKind = "selection" | "current_block";

export interface RecallContext {
  contextKind: RecallContextKind;
  contextText: string;
}

export const MIN_MEANINGFUL_CHARACTERS = 12;
export const MAX_PASSAGE_CHARACTERS = 1600;
export const MAX_BLOCK_LINES = 12;

const MARKUP = /[`*_#[\]()<>~|\-+!\s]/gu;

// Characters are counted and cut as code points, so a passage never ends in half a surrogate pair.
function characters(text: string): string[] {
  return Array.from(text);
}

function firstCharacters(text: string, count: number): string {
  const all = characters(text);
  return all.length <= count ? text : all.slice(0, count).join("");
}

// A passage is worth sending when enough of it is left once markup and white space are gone.
export function isMeaningful(passage: string): boolean {
  return characters(passage.trim().replace(MARKUP, "")).length >= MIN_MEANINGFUL_CHARACTERS;
}

const FENCE = /^ {0,3}(`{3,}|~{3,})/;
const HEADING = /^ {0,3}#{1,6}(?:\s+\S|$)/;
const THEMATIC_BREAK = /^ {0,3}(?:-{3,}|\*{3,}|_{3,})[ \t]*$/;
const LIST_ITEM = /^(\s*)(?:[-+*]|\d+[.)])\s/;

export function isHeading(line: string): boolean {
  return HEADING.test(line);
}

function isFence(line: string): boolean {
  return FENCE.test(line);
}

function isBoundary(line: string): boolean {
  return line.trim() === "" || isHeading(line) || isFence(line) || THEMATIC_BREAK.test(line);
}

// The indent of a list item line, or undefined for any other line.
function listIndent(line: string): number | undefined {
  const match = LIST_ITEM.exec(line);
  return match === null ? undefined : match[1].length;
}

// For each line, whether it opens a fence, lies inside one or closes it.
export function codeLines(lines: readonly string[]): boolean[] {
  const inCode: boolean[] = [];
  let open: { char: string; length: number } | null = null;
  for (const line of lines) {
    const fence = FENCE.exec(line);
    if (open === null) {
      if (fence !== null) open = { char: fence[1][0], length: fence[1].length };
      inCode.push(open !== null);
    } else {
      inCode.push(true);
      if (fence !== null && fence[1][0] === open.char && fence[1].length >= open.length) open = null;
    }
  }
  return inCode;
}

interface Position {
  line: number; // 0-based
  column: number; // UTF-16 offset in the line
}

function positionOf(lines: readonly string[], offset: number): Position {
  let start = 0;
  for (let line = 0; line < lines.length; line++) {
    const end = start + lines[line].length;
    if (offset <= end) return { line, column: offset - start };
    start = end + 1;
  }
  const last = lines.length - 1;
  return { line: last, column: lines[last].length };
}

function fromSelection(text: string, lines: readonly string[], from: number, to: number): RecallContext | null {
  const start = positionOf(lines, from);
  const end = positionOf(lines, to);
  if (start.line === end.line && isHeading(lines[start.line])) return null;
  const inCode = codeLines(lines);
  let prose = false;
  for (let line = start.line; line <= end.line && !prose; line++) {
    const first = line === start.line ? start.column : 0;
    const last = line === end.line ? end.column : lines[line].length;
    const selected = lines[line].slice(first, last);
    if (selected.trim() !== "" && !isFence(lines[line]) && !inCode[line]) prose = true;
  }
  if (!prose) return null;
  const passage = firstCharacters(text.slice(from, to), MAX_PASSAGE_CHARACTERS);
  return isMeaningful(passage) ? { contextKind: "selection", contextText: passage.trim() } : null;
}

function fromBlock(lines: readonly string[], offset: number): RecallContext | null {
  const cursor = positionOf(lines, offset);
  const inCode = codeLines(lines);
  const own = lines[cursor.line];
  if (isBoundary(own) || inCode[cursor.line]) return null;

  let itemIndent: number | undefined;
  for (let line = cursor.line; line >= 0; line--) {
    if (line !== cursor.line && isBoundary(lines[line])) break;
    itemIndent = listIndent(lines[line]);
    if (itemIndent !== undefined) break;
  }
  const inBlock = (line: number) => {
    if (line < 0 || line >= lines.length || isBoundary(lines[line])) return false;
    if (itemIndent === undefined) return true;
    const indent = listIndent(lines[line]);
    return indent === undefined || indent > itemIndent;
  };
  let top = cursor.line;
  while (inBlock(top - 1)) top--;
  let bottom = cursor.line;
  while (inBlock(bottom + 1)) bottom++;

  let passage: string;
  const ownCharacters = characters(own);
  if (ownCharacters.length > MAX_PASSAGE_CHARACTERS) {
    const column = characters(own.slice(0, cursor.column)).length;
    const start = Math.max(0, Math.min(column - MAX_PASSAGE_CHARACTERS / 2, ownCharacters.length - MAX_PASSAGE_CHARACTERS));
    passage = ownCharacters.slice(start, start + MAX_PASSAGE_CHARACTERS).join("");
  } else {
    let first = cursor.line;
    let last = cursor.line;
    let length = ownCharacters.length;
    const fits = (line: number) => length + 1 + characters(lines[line]).length <= MAX_PASSAGE_CHARACTERS;
    for (;;) {
      let grew = false;
      if (last - first + 1 < MAX_BLOCK_LINES && first - 1 >= top && fits(first - 1)) {
        first--;
        length += 1 + characters(lines[first]).length;
        grew = true;
      }
      if (last - first + 1 < MAX_BLOCK_LINES && last + 1 <= bottom && fits(last + 1)) {
        last++;
        length += 1 + characters(lines[last]).length;
        grew = true;
      }
      if (!grew) break;
    }
    passage = lines.slice(first, last + 1).join("\n");
  }
  return isMeaningful(passage) ? { contextKind: "current_block", contextText: passage.trim() } : null;
}

// The passage for Recall with the main selection from..to (offsets in the
// text; equal for a cursor), or null when there is nothing to ask about.
export function pickRecallContext(text: string, from: number, to: number): RecallContext | null {
  const lines = text.split("\n");
  const [start, end] = from <= to ? [from, to] : [to, from];
  return start === end ? fromBlock(lines, start) : fromSelection(text, lines, start, end);
}
