// The concept body as the wiki page reads it: split into sections at its
// second-level headings, the history shown newest first with local times,
// and each section parsed into blocks and inline pieces that the page renders
// as elements. Nothing of the body is ever handed to the page as HTML.

import { listKind } from "../markdown/blocks";

// The block and inline readers are shared with the dialogue's answers.
export { parseBlocks, parseInline, safeLinkTarget, type Block, type Inline } from "../markdown/blocks";

export type SectionKind = "default" | "history" | "evidence" | "related";

export interface BodySection {
  key: string;
  kind: SectionKind;
  title: string | null;
  body: string;
}

const SECTION_HEADING = /^##[ \t]+(\S.*)$/;

const KIND_BY_TITLE: Readonly<Record<string, SectionKind>> = {
  history: "history",
  変遷: "history",
  履歴: "history",
  evidence: "evidence",
  根拠: "evidence",
  "related concepts": "related",
  関連概念: "related",
  "conceptos relacionados": "related",
  相关概念: "related",
};

export function sectionKind(title: string | null): SectionKind {
  return title === null ? "default" : (KIND_BY_TITLE[title.trim().toLowerCase()] ?? "default");
}

function isBlank(text: string): boolean {
  return text.trim() === "";
}

export interface SectionOptions {
  locale: string;
  timeZone?: string;
}

export function splitSections(body: string, options: SectionOptions): BodySection[] {
  const raw: { title: string | null; lines: string[] }[] = [{ title: null, lines: [] }];
  for (const line of body.replaceAll("\r\n", "\n").split("\n")) {
    const heading = SECTION_HEADING.exec(line);
    if (heading !== null) raw.push({ title: heading[1].trim(), lines: [] });
    else raw[raw.length - 1].lines.push(line);
  }
  const kept = raw.filter((section) => section.title !== null || !section.lines.every(isBlank));
  return kept
    .map((section, position): BodySection => {
      const kind = sectionKind(section.title);
      const lines = section.lines.join("\n");
      let text = kind === "default" && section.title !== null ? `## ${section.title}\n${lines}` : lines;
      if (kind === "history") text = rewriteHistory(text, options);
      return { key: `${position}-${section.title ?? "default"}`, kind, title: section.title, body: text };
    })
    .filter((section) => section.kind !== "related" && !isBlank(section.body));
}

// Each run of list lines of one kind turned around, so the entry written
// last shows first.
export function reverseListRuns(text: string): string {
  const lines = text.split("\n");
  const out: string[] = [];
  let run: string[] = [];
  let runKind: "bullet" | "numbered" | null = null;
  const flush = () => {
    out.push(...run.reverse());
    run = [];
    runKind = null;
  };
  for (const line of lines) {
    const kind = listKind(line);
    if (kind !== null && kind === runKind) {
      run.push(line);
      continue;
    }
    flush();
    if (kind === null) out.push(line);
    else {
      run = [line];
      runKind = kind;
    }
  }
  flush();
  return out.join("\n");
}

const TIMESTAMP = /(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})(\.\d+)?(Z|[+-]\d{2}:?\d{2})/g;

// An RFC 3339 time as year-month-day hour:minute in the local zone; the text
// unchanged when it does not parse or the formatter leaves out a part.
export function localTimestamp(stamp: string, options: SectionOptions): string {
  const time = Date.parse(stamp);
  if (Number.isNaN(time)) return stamp;
  let parts: Intl.DateTimeFormatPart[];
  try {
    parts = new Intl.DateTimeFormat(options.locale, {
      year: "numeric",
      month: "2-digit",
      day: "2-digit",
      hour: "2-digit",
      minute: "2-digit",
      hourCycle: "h23",
      timeZone: options.timeZone,
    }).formatToParts(new Date(time));
  } catch {
    return stamp;
  }
  const part = (type: Intl.DateTimeFormatPartTypes) => parts.find((entry) => entry.type === type)?.value;
  const [year, month, day, hour, minute] = (["year", "month", "day", "hour", "minute"] as const).map(part);
  if ([year, month, day, hour, minute].some((value) => value === undefined || !/^\d+$/.test(value))) return stamp;
  return `${year!.padStart(4, "0")}-${month!.padStart(2, "0")}-${day!.padStart(2, "0")} ${hour!.padStart(2, "0")}:${minute!.padStart(2, "0")}`;
}

export function rewriteHistory(text: string, options: SectionOptions): string {
  const reversed = reverseListRuns(text);
  const withoutFractions = reversed.replace(TIMESTAMP, (_whole, main: string, _fraction, zone: string) => `${main}${zone}`);
  return withoutFractions.replace(TIMESTAMP, (whole) => localTimestamp(whole, options));
}

// --- References in the body -------------------------------------------------

function withoutFences(body: string): string {
  return body.replace(/```[\s\S]*?```/g, "");
}

const SOURCE_REFERENCE = /\[([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})\]/gi;
const CONCEPT_LINK = /\[\[([^[\]]+)\]\]/g;

// The lowercase source ids the body cites outside fenced blocks, first seen first.
export function sourceReferences(body: string): string[] {
  return [...new Set([...withoutFences(body).matchAll(SOURCE_REFERENCE)].map((match) => match[1].toLowerCase()))];
}

// The concept names the body links to outside fenced blocks.
export function conceptLinks(body: string): string[] {
  const names = [...withoutFences(body).matchAll(CONCEPT_LINK)].map((match) => match[1].trim());
  return [...new Set(names.filter((name) => name !== ""))];
}

// The label of a source link: the title, else the file name without ".md",
// else the id in brackets.
export function sourceLabel(summary: { sourceId: string; title: string | null; filePath: string }): string {
  const title = summary.title?.trim() ?? "";
  if (title !== "") return title;
  const name = summary.filePath.split("/").pop() ?? "";
  const bare = name.replace(/\.md$/i, "");
  return bare !== "" ? bare : `[${summary.sourceId}]`;
}
