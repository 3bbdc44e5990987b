// Formatting, list and search commands of the Markdown editor. Each command
// works on an editor state and dispatches one transaction, so the tests run
// them on a bare state without a view.
import { EditorState, type ChangeSpec, type Extension, type StateCommand, type Text, type Transaction } from "@codemirror/state";

type Dispatch = (transaction: Transaction) => void;
const INDENT = "    ";

// --- Wrappers ----------------------------------------------------------------

export function toggleWrapper(marker: string): StateCommand {
  return ({ state, dispatch }) => {
    const range = state.selection.main;
    const size = marker.length;
    const doc = state.doc;
    if (range.empty) {
      const before = doc.sliceString(Math.max(0, range.from - size), range.from);
      const after = doc.sliceString(range.from, range.from + size);
      if (before === marker && after === marker) {
        dispatch(state.update({ changes: { from: range.from - size, to: range.from + size }, selection: { anchor: range.from - size } }));
      } else {
        dispatch(state.update({ changes: { from: range.from, insert: marker + marker }, selection: { anchor: range.from + size } }));
      }
      return true;
    }
    const selected = doc.sliceString(range.from, range.to);
    if (selected.length >= 2 * size && selected.startsWith(marker) && selected.endsWith(marker)) {
      const inner = selected.slice(size, selected.length - size);
      dispatch(
        state.update({ changes: { from: range.from, to: range.to, insert: inner }, selection: { anchor: range.from, head: range.from + inner.length } }),
      );
      return true;
    }
    const before = doc.sliceString(Math.max(0, range.from - size), range.from);
    const after = doc.sliceString(range.to, range.to + size);
    if (before === marker && after === marker) {
      dispatch(
        state.update({
          changes: [
            { from: range.from - size, to: range.from },
            { from: range.to, to: range.to + size },
          ],
          selection: { anchor: range.from - size, head: range.to - size },
        }),
      );
      return true;
    }
    dispatch(
      state.update({
        changes: [
          { from: range.from, insert: marker },
          { from: range.to, insert: marker },
        ],
        selection: { anchor: range.from + size, head: range.to + size },
      }),
    );
    return true;
  };
}

export const toggleBold = toggleWrapper("**");
export const toggleItalic = toggleWrapper("*");
export const toggleStrikethrough = toggleWrapper("~~");
export const toggleInlineCode = toggleWrapper("`");

export const insertLink: StateCommand = ({ state, dispatch }) => {
  const range = state.selection.main;
  if (range.empty) {
    dispatch(state.update({ changes: { from: range.from, insert: "[text](url)" }, selection: { anchor: range.from + 1, head: range.from + 5 } }));
  } else {
    const text = state.doc.sliceString(range.from, range.to);
    const urlAt = range.from + text.length + 3;
    dispatch(state.update({ changes: { from: range.from, to: range.to, insert: `[${text}](url)` }, selection: { anchor: urlAt, head: urlAt + 3 } }));
  }
  return true;
};

export const TABLE_TEMPLATE =
  "| Header 1 | Header 2 | Header 3 |\n| --- | --- | --- |\n| Cell 1 | Cell 2 | Cell 3 |\n| Cell 4 | Cell 5 | Cell 6 |\n| Cell 7 | Cell 8 | Cell 9 |\n";

// An empty list item: a marker (and an empty task box) with nothing after it.
const EMPTY_ITEM = /^\s*(?:[-*+]|\d+\.)(?: \[[ xX]\])?\s*$/;

// Inserts a block (a text ending with a line feed) at a position so that any
// Markdown reader reads it as a block of its own: a blank line parts it from
// text above and below it, and an empty list item it was asked for in gives
// way to it. The cursor goes to the line after the block.
export function insertBlock(state: EditorState, at: number, block: string): Transaction {
  const line = state.doc.lineAt(at);
  let before = line.text.slice(0, at - line.from);
  let after = line.text.slice(at - line.from);
  let from = at;
  let to = at;
  if (EMPTY_ITEM.test(before) && after.trim() === "") {
    from = line.from;
    to = line.to;
    before = after = "";
  }
  const aboveBlank = line.number === 1 || state.doc.line(line.number - 1).text.trim() === "";
  const prefix = before.trim() !== "" ? "\n\n" : aboveBlank ? "" : "\n";
  const suffix = after.trim() !== "" ? "\n" : "";
  const insert = prefix + block + suffix;
  return state.update({ changes: { from, to, insert }, selection: { anchor: from + prefix.length + block.length }, scrollIntoView: true, userEvent: "input" });
}

export const insertTable: StateCommand = ({ state, dispatch }) => {
  dispatch(insertBlock(state, state.selection.main.from, TABLE_TEMPLATE));
  return true;
};

export const insertHorizontalRule: StateCommand = ({ state, dispatch }) => {
  dispatch(insertBlock(state, state.selection.main.head, "---\n"));
  return true;
};

// --- Fenced code ---------------------------------------------------------------

const FENCE = /^(\s*)(`{3,}|~{3,})(.*)$/;

interface OpenFence {
  indent: string;
  marker: string;
}

function closesFence(open: OpenFence, fence: RegExpExecArray): boolean {
  return fence[2][0] === open.marker[0] && fence[2].length >= open.marker.length && fence[3].trim() === "";
}

// The fenced block still open above a line (numbered from 1), walking the
// text from the top; a closing fence may be indented any amount.
export function openFenceAbove(doc: Text, lineNumber: number): OpenFence | null {
  let open: OpenFence | null = null;
  for (let n = 1; n < lineNumber; n++) {
    const fence = FENCE.exec(doc.line(n).text);
    if (fence === null) continue;
    if (open === null) {
      if (fence[2][0] !== "`" || !fence[3].includes("`")) open = { indent: fence[1], marker: fence[2] };
    } else if (closesFence(open, fence)) {
      open = null;
    }
  }
  return open;
}

// The opening fence's indentation when the line closes a fenced block.
function closingFenceIndent(doc: Text, lineNumber: number): { fence: RegExpExecArray; indent: string } | null {
  const fence = FENCE.exec(doc.line(lineNumber).text);
  if (fence === null || fence[3].trim() !== "") return null;
  const open = openFenceAbove(doc, lineNumber);
  return open !== null && closesFence(open, fence) ? { fence, indent: open.indent } : null;
}

// Typing a closing fence inside a code block puts it at the opening fence's
// indentation: the code's own indentation (a Python body, say) would keep it
// from closing the block, and every line below would become code.
export const closingFenceAlignment: Extension = EditorState.transactionFilter.of((tr) => {
  if (!tr.docChanged || !tr.isUserEvent("input.type") || tr.newSelection.ranges.length !== 1) return tr;
  const line = tr.newDoc.lineAt(tr.newSelection.main.head);
  if (!/^\s*(```|~~~)/.test(line.text)) return tr;
  const closing = closingFenceIndent(tr.newDoc, line.number);
  if (closing === null || closing.fence[1] === closing.indent) return tr;
  return [tr, { changes: { from: line.from, to: line.from + closing.fence[1].length, insert: closing.indent }, sequential: true }];
});

// Enter at the end of a closing fence starts the next line at the fence's
// indentation, not at the code's.
export const newlineAfterFence: StateCommand = ({ state, dispatch }) => {
  if (state.selection.ranges.length !== 1 || !state.selection.main.empty) return false;
  const line = state.doc.lineAt(state.selection.main.head);
  if (state.selection.main.head !== line.to) return false;
  const closing = closingFenceIndent(state.doc, line.number);
  if (closing === null) return false;
  return insertAtCursor(state, dispatch, `\n${closing.indent}`);
};

export const FONT_COLORS = ["#000000", "#e53935", "#fb8c00", "#fdd835", "#43a047", "#1e88e5", "#8e24aa", "#6d4c41"] as const;

export function applyFontColor(color: string): StateCommand {
  return ({ state, dispatch }) => {
    const range = state.selection.main;
    const text = range.empty ? "text" : state.doc.sliceString(range.from, range.to);
    const open = `<span style="color: ${color}">`;
    dispatch(
      state.update({
        changes: { from: range.from, to: range.to, insert: `${open}${text}</span>` },
        selection: { anchor: range.from + open.length, head: range.from + open.length + text.length },
      }),
    );
    return true;
  };
}

function cleanLinkPart(text: string): string {
  return text
    .replace(/[\r\n]+/g, " ")
    .replaceAll("]]", "")
    .trim();
}

export function internalLinkText(target: string, label: string): string | null {
  const cleanTarget = cleanLinkPart(target);
  if (cleanTarget === "") return null;
  const cleanLabel = cleanLinkPart(label);
  return cleanLabel !== "" && cleanLabel !== cleanTarget ? `[[${cleanTarget}|${cleanLabel}]]` : `[[${cleanTarget}]]`;
}

export function insertInternalLink(target: string, label?: string): StateCommand {
  return ({ state, dispatch }) => {
    if (state.readOnly) return false;
    const range = state.selection.main;
    const text = internalLinkText(target, label ?? state.doc.sliceString(range.from, range.to));
    if (text === null) return false;
    dispatch(state.update({ changes: { from: range.from, to: range.to, insert: text }, selection: { anchor: range.from + text.length } }));
    return true;
  };
}

// Typing "*" or "~" around a selection wraps it instead of replacing it.
export function wrapSelectionOnType(state: EditorState, typed: string): Transaction | null {
  const range = state.selection.main;
  if (range.empty || state.selection.ranges.length !== 1) return null;
  if (typed === "*") {
    let result: Transaction | null = null;
    toggleBold({ state, dispatch: (tr) => (result = tr) });
    return result;
  }
  if (typed === "~") {
    return state.update({
      changes: [
        { from: range.from, insert: "~~" },
        { from: range.to, insert: "~~" },
      ],
      selection: { anchor: range.from + 2, head: range.to + 2 },
    });
  }
  return null;
}

// --- Lists -------------------------------------------------------------------

const TASK = /^(\s*)- \[[ xX]\]\s*/;
const BULLET = /^(\s*)([-*+])\s/;
const NUMBERED = /^(\s*)(\d+)\.\s/;
const QUOTE = /^(\s*>+)\s*/;

function emptyLine(state: EditorState, dispatch: Dispatch, from: number, to: number): boolean {
  dispatch(state.update({ changes: { from, to }, selection: { anchor: from }, userEvent: "input" }));
  return true;
}

function insertAtCursor(state: EditorState, dispatch: Dispatch, text: string): boolean {
  const at = state.selection.main.head;
  dispatch(
    state.update({
      changes: { from: at, to: state.selection.main.to, insert: text },
      selection: { anchor: at + text.length },
      scrollIntoView: true,
      userEvent: "input",
    }),
  );
  return true;
}

export const continueList: StateCommand = ({ state, dispatch }) => {
  if (state.selection.ranges.length !== 1) return false;
  const line = state.doc.lineAt(state.selection.main.head);
  const text = line.text;
  const task = TASK.exec(text);
  if (task !== null) {
    if (/^- \[[ xX]\]$/.test(text.trim())) return emptyLine(state, dispatch, line.from, line.to);
    return insertAtCursor(state, dispatch, `\n${task[1]}- [ ] `);
  }
  const bullet = BULLET.exec(text) ?? (/^(\s*)([-*+])$/.exec(text) as RegExpExecArray | null);
  if (bullet !== null) {
    if (text.trim() === bullet[2]) return emptyLine(state, dispatch, line.from, line.to);
    return insertAtCursor(state, dispatch, `\n${bullet[1]}${bullet[2]} `);
  }
  const numbered = NUMBERED.exec(text) ?? (/^(\s*)(\d+)\.$/.exec(text) as RegExpExecArray | null);
  if (numbered !== null) {
    if (text.slice(numbered[0].length).trim() === "") return emptyLine(state, dispatch, line.from, line.to);
    return insertAtCursor(state, dispatch, `\n${numbered[1]}${BigInt(numbered[2]) + 1n}. `);
  }
  const quote = QUOTE.exec(text);
  if (quote !== null) {
    if (/^[\s>]*$/.test(text)) return emptyLine(state, dispatch, line.from, line.to);
    return insertAtCursor(state, dispatch, `\n${quote[0]}`);
  }
  return false;
};

function isListLine(text: string): boolean {
  return TASK.test(text) || BULLET.test(text) || NUMBERED.test(text);
}

export const indentTab: StateCommand = ({ state, dispatch }) => {
  if (state.selection.ranges.length > 1) {
    dispatch(state.update(state.replaceSelection(INDENT), { userEvent: "input" }));
    return true;
  }
  const line = state.doc.lineAt(state.selection.main.head);
  if (isListLine(line.text)) {
    dispatch(state.update({ changes: { from: line.from, insert: INDENT }, userEvent: "input" }));
    return true;
  }
  return insertAtCursor(state, dispatch, INDENT);
};

export const outdentListLine: StateCommand = ({ state, dispatch }) => {
  const line = state.doc.lineAt(state.selection.main.head);
  if (isListLine(line.text) && line.text.startsWith(INDENT)) {
    dispatch(state.update({ changes: { from: line.from, to: line.from + INDENT.length }, userEvent: "delete" }));
    return true;
  }
  return false;
};

// --- Find and replace --------------------------------------------------------

export interface Match {
  from: number;
  to: number;
}

const collator = new Intl.Collator(undefined, { sensitivity: "accent", usage: "search" });

// Matches compare by locale with accents counted and letter case ignored;
// after a match the scan goes on behind it, so matches never overlap.
export function findMatches(text: string, query: string): Match[] {
  const size = query.length;
  const matches: Match[] = [];
  if (size === 0) return matches;
  const folded = query.toLowerCase();
  for (let at = 0; at + size <= text.length;) {
    const slice = text.slice(at, at + size);
    // Plain ASCII compares equal exactly when it does ignoring case; other
    // text goes to the collator.
    // eslint-disable-next-line no-control-regex -- the class is "anything outside ASCII", control characters included
    if (slice.toLowerCase() === folded || (/[^\x00-\x7f]/.test(slice) && collator.compare(slice, query) === 0)) {
      matches.push({ from: at, to: at + size });
      at += size;
    } else {
      at += 1;
    }
  }
  return matches;
}

export function activeMatchIndex(matches: readonly Match[], position: number, direction: "next" | "previous" | "current"): number {
  if (matches.length === 0) return -1;
  const containing = matches.findIndex((m) => m.from <= position && position < m.to);
  if (direction === "next") {
    if (containing >= 0) return (containing + 1) % matches.length;
    const after = matches.findIndex((m) => m.from > position);
    return after >= 0 ? after : 0;
  }
  if (direction === "previous") {
    if (containing >= 0) return (containing - 1 + matches.length) % matches.length;
    for (let i = matches.length - 1; i >= 0; i -= 1) if (matches[i].from < position) return i;
    return matches.length - 1;
  }
  if (containing >= 0) return containing;
  const atOrAfter = matches.findIndex((m) => m.from >= position);
  return atOrAfter >= 0 ? atOrAfter : 0;
}

export function replaceAllChanges(matches: readonly Match[], replacement: string): ChangeSpec[] {
  return matches.map((m) => ({ from: m.from, to: m.to, insert: replacement }));
}

// --- Large documents -------------------------------------------------------------

export function isLargeDocument(length: number, lines: number): boolean {
  return length > 500_000 || lines > 5000;
}
