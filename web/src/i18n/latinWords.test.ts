import { describe, expect, it } from "vitest";
import esGuide from "../firstrun/guides/es.md?raw";
import jaGuide from "../firstrun/guides/ja.md?raw";
import zhGuide from "../firstrun/guides/zh.md?raw";
import { CATALOG } from "./catalog";

// The Latin words a Japanese or Chinese screen may show: names of products,
// tools and formats, abbreviations and symbols. Anything else is English
// left untranslated.
const NAMES_AND_CODES = new Set([
  "quorvellin",
  "Quorvellin",
  "Wiki",
  "Claude",
  "Code",
  "Codex",
  "OpenAI",
  "Whisper",
  "Git",
  "git",
  "Markdown",
  "Mermaid",
  "SCHEMA.md",
  "ACT-R",
  "Node",
  "cron",
  "PATH",
  "LLM",
  "CLI",
  "API",
  "URL",
  "ID",
  "MB",
  "KiB",
  "MiB",
  "UTF-8",
  "JSONL",
  "SSH",
  "HTTPS",
  "http",
  "https",
  "OK",
  "K",
  "d",
  "A",
  "B",
  "notes",
  "Ctrl+S",
  "Tab",
  "Escape",
  "model-id",
]);

// Paths, addresses and placeholders are codes whatever their letters.
function latinWords(text: string): string[] {
  const prose = text
    .replace(/\{\{[A-Za-z]+\}\}/g, " ")
    .replace(/```[\s\S]*?```/g, " ")
    .replace(/!\[[^\]]*\]\([^)]*\)/g, " ")
    .replace(/\S*[/@~:]\S*/g, " ");
  return [...prose.matchAll(/[A-Za-z][A-Za-z0-9.+-]*[A-Za-z0-9]|[A-Za-z]/g)].map((match) => match[0]);
}

describe("texts in Japanese and Chinese", () => {
  it.each(["ja", "zh"] as const)("the %s catalogue shows no Latin word but names and codes", (locale) => {
    const left = Object.entries(CATALOG[locale]).flatMap(([key, text]) =>
      latinWords(text ?? "")
        .filter((word) => !NAMES_AND_CODES.has(word))
        .map((word) => `${key}: ${word}`),
    );
    expect(left).toEqual([]);
  });

  it.each([
    ["ja", jaGuide],
    ["zh", zhGuide],
  ])("the %s startup guide shows no Latin word but names and codes", (_, guide) => {
    expect(latinWords(guide).filter((word) => !NAMES_AND_CODES.has(word))).toEqual([]);
  });

  it("the finder keeps paths, addresses and placeholders out and English words in", () => {
    expect(latinWords("{{count}} 件を notes/ と ~/.local/bin と https://example.com に保存 Recording")).toEqual(["Recording"]);
  });
});

describe("texts in Spanish", () => {
  // Words both languages write the same way, and names and codes.
  const SHARED = new Set([
    "Wiki",
    "Idea",
    "tokens",
    "Normal",
    "URL",
    "Error",
    "LLM",
    "Claude Code",
    "Codex CLI",
    "notes/",
    "Memo",
    "Claude API",
    "OpenAI API",
    "Git",
    "Ctrl+S",
    "Color {{color}}",
    "model-id",
    "M",
  ]);

  it("a text left as the English one is a name, a code or a word Spanish shares", () => {
    const copied = Object.entries(CATALOG.es)
      .map(([key, text]) => [key, text ?? ""] as const)
      .filter(([key, text]) => text === CATALOG.en[key] && !SHARED.has(text) && /[A-Za-z]{2}/.test(text.replace(/\{\{[A-Za-z]+\}\}/g, "")))
      .filter(([, text]) => !/^\S*[/@:]/.test(text))
      .map(([key, text]) => `${key}: ${text}`);
    expect(copied).toEqual([]);
  });

  it("the guide names the surprise marks the index shows", () => {
    const marks = ["high", "medium", "low"].map((level) => CATALOG.es[`concept.surprise.${level}.mark`]);
    expect(esGuide).toContain(`${marks[0]}, ${marks[1]} o ${marks[2]}`);
  });
});
