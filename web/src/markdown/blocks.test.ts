import { describe, expect, it } from "vitest";
import { ANSWER_INLINE, BODY_INLINE, parseInline } from "./blocks";

describe("inline forms of an answer", () => {
  it.each([
    ["[guide](https://example.com/a_(b))", [{ kind: "link", text: "guide", href: "https://example.com/a_(b)" }]],
    ["[mirror](ftp://example.com/x)", [{ kind: "text", text: "mirror" }]],
    ["[js](javascript:alert(1))", [{ kind: "text", text: "js" }]],
    ["`a*b*`", [{ kind: "code", text: "a*b*" }]],
    [
      "**bold *and* more**",
      [
        {
          kind: "strong",
          children: [
            { kind: "text", text: "bold " },
            { kind: "emphasis", children: [{ kind: "text", text: "and" }] },
            { kind: "text", text: " more" },
          ],
        },
      ],
    ],
    // Concept links and source ids are the wiki body's own: plain text here.
    ["[[weekly-review]]", [{ kind: "text", text: "[[weekly-review]]" }]],
    ["[0f8fad5b-d9cb-469f-a165-70867728950e]", [{ kind: "text", text: "[0f8fad5b-d9cb-469f-a165-70867728950e]" }]],
  ])("%s", (source, pieces) => {
    expect(parseInline(source, ANSWER_INLINE)).toEqual(pieces);
  });

  it("a concept body keeps its own forms", () => {
    expect(parseInline("[[weekly-review]]", BODY_INLINE)).toEqual([{ kind: "conceptLink", name: "weekly-review" }]);
  });
});
