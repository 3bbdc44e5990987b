import { describe, expect, it } from "vitest";
import { isMeaningful, pickRecallContext } from "./passage";
import { INVALID_RECALL_PAYLOAD, readRecallResult, unavailableMessageKey } from "./gateway";

// A text with "|" marking the cursor, or "[" and "]" marking a selection.
function at(marked: string) {
  const text = marked.replace(/[|[\]]/gu, "");
  const cursor = marked.indexOf("|");
  if (cursor >= 0) return pickRecallContext(text, cursor, cursor);
  const from = marked.indexOf("[");
  return pickRecallContext(text, from, marked.indexOf("]") - 1);
}

const paragraph = Array.from({ length: 30 }, (_, i) => `line ${String(i).padStart(2, "0")} of prose`);

describe("the Recall passage", () => {
  it.each([
    ["a lone level-two heading selected", "[## Spaced repetition notes]\n\nBody text that is long enough.", null],
    ["a selection inside a heading line", "## Spaced [repetition] notes\n", null],
    ["only lines of a fenced code block", "```\n[const first = 1;\nconst second = 2;]\n```\n", null],
    ["the fence lines themselves", "[```ts\nconst first = 1;\n```]\n", null],
    [
      "one prose line makes a code selection valid",
      "[```\ncode line here\n```\nProse after the fence.]",
      { contextKind: "selection", contextText: "```\ncode line here\n```\nProse after the fence." },
    ],
    ["a selection too short once markup is gone", "[**ab** cd]", null],
    ["a selection is trimmed", "[   Recall works on this passage.  \n]", { contextKind: "selection", contextText: "Recall works on this passage." }],
    ["an empty task item with one letter", "- [ ] |a\n", null],
    ["the cursor on a heading", "## Head|ing of the section\nText below it.", null],
    ["the cursor inside a fence", "```\nconst |value = 42; // long enough\n```", null],
    ["the cursor on a blank line", "First paragraph here.\n|\nSecond paragraph here.", null],
    [
      "a list item holds its deeper lines, not its siblings",
      "- first item stays out\n- second |item is here\n    and its continuation\n- third item stays out",
      { contextKind: "current_block", contextText: "- second item is here\n    and its continuation" },
    ],
    [
      "a paragraph ends at a heading and a thematic break",
      "# Title\nOne line of the |paragraph\nanother line of it\n---\nafter the break",
      { contextKind: "current_block", contextText: "One line of the paragraph\nanother line of it" },
    ],
  ])("%s", (_name, marked, expected) => {
    expect(at(marked)).toEqual(expected);
  });

  it("takes twelve lines of a 30-line paragraph, balanced around the cursor", () => {
    const text = paragraph.join("\n");
    const cursor = text.indexOf("line 15") + 2;
    const context = pickRecallContext(text, cursor, cursor);
    expect(context?.contextKind).toBe("current_block");
    expect(context?.contextText.split("\n")).toEqual(paragraph.slice(9, 21));
  });

  it("stops a block at 1600 characters and keeps a long line's 1600 around the cursor", () => {
    const wide = Array.from({ length: 5 }, (_, i) => `${i}`.repeat(500));
    const block = wide.join("\n");
    const context = pickRecallContext(block, 1300, 1300);
    expect(context?.contextText).toBe(wide.slice(1, 4).join("\n"));

    const line = Array.from({ length: 4000 }, (_, i) => String.fromCodePoint(0x3042 + (i % 40))).join("");
    const middle = pickRecallContext(line, 2000, 2000)?.contextText;
    expect(Array.from(middle ?? "")).toEqual(Array.from(line).slice(1200, 2800));
    expect(pickRecallContext(line, 100, 100)?.contextText).toBe(line.slice(0, 1600));
    expect(pickRecallContext(line, 3990, 3990)?.contextText).toBe(line.slice(2400));
  });

  it("cuts a selection to its first 1600 characters, counting code points", () => {
    const emoji = "🙂".repeat(2000);
    const context = pickRecallContext(emoji, 0, emoji.length);
    expect(Array.from(context?.contextText ?? "").length).toBe(1600);
  });

  it.each([
    ["12 characters", "abcdefghijkl", true],
    ["11 characters and markup", "**[abc](def)** ghijk!", false],
    ["CJK counts per character", "間隔反復は記憶を長持ちさせる方法", true],
  ])("meaningful: %s", (_name, text, expected) => {
    expect(isMeaningful(text)).toBe(expected);
  });
});

const metadata = { llmCalled: true, metadataPackTrimmed: false, unavailableReason: null };
const candidate = { conceptId: "spaced-repetition", name: "Spaced Repetition", reason: "fits", confidence: 0.7 };

describe("the Recall answer", () => {
  it.each([
    ["camel case", { candidates: [candidate], metadata }, { candidates: [candidate], metadata }],
    [
      "snake-case twins, null confidence, trimmed texts and reason",
      {
        candidates: [{ concept_id: " c1 ", name: " N ", reason: " r ", confidence: null }],
        metadata: { llm_called: false, metadata_pack_trimmed: true, unavailable_reason: " llm_failed " },
      },
      {
        candidates: [{ conceptId: "c1", name: "N", reason: "r", confidence: null }],
        metadata: { llmCalled: false, metadataPackTrimmed: true, unavailableReason: "llm_failed" },
      },
    ],
    [
      "absent confidence and a blank reason code",
      { candidates: [{ conceptId: "c1", name: "N", reason: "r" }], metadata: { ...metadata, unavailableReason: "  " } },
      { candidates: [{ conceptId: "c1", name: "N", reason: "r", confidence: null }], metadata },
    ],
  ])("reads %s", (_name, reply, expected) => {
    expect(readRecallResult(reply)).toEqual(expected);
  });

  it.each([
    ["not an object", "[]"],
    ["candidates not a list", { candidates: {}, metadata }],
    ["a confidence given as text", { candidates: [candidate, { ...candidate, conceptId: "b", confidence: "0.5" }], metadata }],
    ["an infinite confidence", { candidates: [{ ...candidate, confidence: Infinity }], metadata }],
    ["a blank name", { candidates: [{ ...candidate, name: "  " }], metadata }],
    ["a missing reason", { candidates: [{ conceptId: "a", name: "A" }], metadata }],
    ["no metadata", { candidates: [] }],
    ["metadata without both flags", { candidates: [], metadata: { llmCalled: true } }],
  ])("refuses %s as a whole", (_name, reply) => {
    expect(() => readRecallResult(reply)).toThrow(INVALID_RECALL_PAYLOAD);
  });

  it.each([
    [null, "screen.textEditor.recall.empty"],
    ["llm_unavailable", "screen.textEditor.recall.unavailable.llm"],
    ["llm_invalid_response", "screen.textEditor.recall.unavailable.invalidResponse"],
    ["llm_failed", "screen.textEditor.recall.unavailable.failed"],
    ["something_new", "screen.textEditor.recall.unavailable.fallback"],
  ])("an empty answer with reason %s shows %s", (reason, key) => {
    expect(unavailableMessageKey(reason)).toBe(key);
  });
});
