import { describe, expect, it } from "vitest";
import { parseGuide, type GuideBlock } from "./startupGuide";

describe("the startup guide reader", () => {
  it.each<[string, string, GuideBlock[]]>([
    [
      "headings of one to three marks",
      "# One\n## Two\n### Three\n#### Four",
      [
        { kind: "heading", level: 1, text: "One" },
        { kind: "heading", level: 2, text: "Two" },
        { kind: "heading", level: 3, text: "Three" },
        { kind: "paragraph", text: "#### Four" },
      ],
    ],
    [
      "paragraph lines joined with blanks, ended by an empty line",
      "first\r\n  second\n\nthird",
      [
        { kind: "paragraph", text: "first second" },
        { kind: "paragraph", text: "third" },
      ],
    ],
    [
      "a list ended by a paragraph line",
      "- a\n-  b \nafter",
      [
        { kind: "list", items: ["a", "b"] },
        { kind: "paragraph", text: "after" },
      ],
    ],
    [
      "code kept as written",
      "```bash\nnpm install -g x\n  claude\n```\ntext",
      [
        { kind: "code", language: "bash", text: "npm install -g x\n  claude" },
        { kind: "paragraph", text: "text" },
      ],
    ],
    ["an unclosed block with lines still counts", "```\n# not a heading", [{ kind: "code", language: "", text: "# not a heading" }]],
    ["an unclosed block without lines does not", "para\n```", [{ kind: "paragraph", text: "para" }]],
    [
      "a picture on its own line",
      "  ![The + button](./images/file-browser-plus.png)",
      [{ kind: "picture", alt: "The + button", address: "./images/file-browser-plus.png" }],
    ],
    ["markup stays text", "<b>bold</b> and [link](x)", [{ kind: "paragraph", text: "<b>bold</b> and [link](x)" }]],
  ])("%s", (_what, source, blocks) => {
    expect(parseGuide(source)).toEqual(blocks);
  });
});
