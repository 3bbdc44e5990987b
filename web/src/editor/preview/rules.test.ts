import { describe, expect, it } from "vitest";
import {
  analyse,
  colorToken,
  featureFlags,
  foldRange,
  hidingCandidates,
  addressAt,
  imageSource,
  imagesOf,
  inlineFormulas,
  readTable,
  resolveNoteRelativePath,
  splitRow,
  writeTable,
  type Hidden,
  type PreviewFlags,
} from "./rules";

// The characters a line shows once the hidden ranges are taken out.
function shown(text: string, parts: Hidden[]): string {
  let out = "";
  let at = 0;
  for (const part of parts.filter((p) => p.kind === "hide")) {
    out += text.slice(at, part.from);
    at = part.to;
  }
  return out + text.slice(at);
}

describe("feature flags", () => {
  const cases: [string, keyof PreviewFlags, string, boolean][] = [
    ["quote callout", "callouts", "> [!NOTE] heads up", true],
    ["colon callout alone", "callouts", ":::note\nbody\n:::", false],
    ["unknown callout kind", "callouts", "> [!aside] x", false],
    ["definition", "definitionLists", "Term\n: meaning", true],
    ["colon without text", "definitionLists", ":  ", false],
    ["details", "details", "<DETAILS>", true],
    ["footnote", "footnotes", "see [^1]", true],
    ["empty footnote", "footnotes", "see [^]", false],
    ["markdown image", "images", "![alt](a.png)", true],
    ["image without target", "images", "![alt]()", false],
    ["img tag", "images", '<IMG SRC="a.png">', true],
    ["img tag without src", "images", "<img alt=x>", false],
    ["bare address line", "linkCards", "  https://example.org/a  ", true],
    ["address in a sentence", "linkCards", "see https://example.org", false],
    ["dollar", "maths", "costs $5", true],
    ["mermaid fence", "diagrams", "```Mermaid\ngraph TD\n```", true],
    ["mermaid-like language", "diagrams", "```mermaidx\n```", false],
  ];
  it.each(cases)("%s", (_name, flag, text, expected) => {
    expect(featureFlags(text, false)[flag]).toBe(expected);
  });
  it("are all off for a large document", () => {
    expect(Object.values(featureFlags("$ ![a](b) > [!note]", true)).some(Boolean)).toBe(false);
  });
});

describe("hiding candidates", () => {
  const cases: [string, string, string][] = [
    ["bold", "a **b** c", "a b c"],
    ["bold and italic", "***b*** and *i*", "b and i"],
    ["strike", "~~gone~~", "gone"],
    ["code", "`x` y", "x y"],
    ["escape", "\\*not\\* italic", "*not* italic"],
    ["link", '[text](https://a.example "t")', "text"],
    ["angle address", "<https://a.example>", "https://a.example"],
    ["colour span", '<span style="color: red">hot</span>', "hot"],
    ["italic inside bold is one candidate", "**a *b* c**", "a *b* c"],
    ["unclosed bold stays", "**open", "**open"],
    ["single star in a longer run", "**a* b", "**a* b"],
  ];
  it.each(cases)("%s", (_name, text, expected) => {
    expect(shown(text, hidingCandidates(text))).toBe(expected);
  });
  it("keep images and colour tokens the page refuses", () => {
    const text = '![a](**b**) and <span color="nonsense">x</span>';
    const image = { from: 0, to: 11 };
    expect(
      shown(
        text,
        hidingCandidates(text, [image], (token) => token !== "nonsense"),
      ),
    ).toBe(text);
  });
  it("mark a coloured span between stars bold", () => {
    const parts = hidingCandidates('**<span style="color:#f00; font-size: 3em">x</span>**');
    const mark = parts.find((p) => p.kind === "mark");
    expect(mark).toMatchObject({ color: "#f00", className: "cm-preview-color cm-preview-bold" });
  });
});

describe("colour tokens", () => {
  const cases: [string | null, string | null, string | null][] = [
    ["color: red", null, "red"],
    ["color:  rgb(1, 2, 3) ; background: url(x)", null, "rgb(1, 2, 3)"],
    ["color: ;", "blue", null],
    [null, " green ; x", "green"],
    [null, "", null],
  ];
  it.each(cases)("style %j, attribute %j", (style, attribute, expected) => {
    expect(colorToken(style, attribute)).toBe(expected);
  });
});

describe("inline formulas", () => {
  it.each([
    ["$a+b$ and $c$", ["a+b", "c"]],
    ["costs $5 and $6", ["5 and "]],
    ["$$x$$", []],
    ["$ $", [" "]],
    ["\\$x$", []],
  ])("%s", (text, expected) => {
    expect(inlineFormulas(text).map((f) => f.source)).toEqual(expected);
  });
});

describe("blocks", () => {
  const structure = (text: string) => analyse(text.split("\n"), featureFlags(text, false));
  it("find fences, tables, formulas and quote callouts; a colon callout only beside a quote one", () => {
    const alone = structure(":::tip Title\nbody\n:::");
    expect(alone.blocks.map((b) => b.kind)).toEqual([]);
    const text = [
      "```js",
      "| a | b |",
      "```",
      "| a | b |",
      "|---|---|",
      "$$",
      "x^2",
      "$$",
      ":::tip Title",
      "body",
      ":::",
      "> [!note] Hi",
      "> one",
      "> two",
    ].join("\n");
    const { blocks } = structure(text);
    expect(blocks.map((b) => [b.kind, b.from, b.to])).toEqual([
      ["fence", 0, 2],
      ["table", 3, 4],
      ["maths", 5, 7],
      ["callout", 8, 10],
      ["callout", 11, 13],
    ]);
    expect(blocks[4]).toMatchObject({ callout: "note", title: "Hi", body: "one\ntwo" });
  });
  it("leave an unclosed fence and an unclosed details block alone", () => {
    expect(structure("```\ncode").blocks).toEqual([]);
    expect(structure("<details>\n<summary>S</summary>").blocks).toEqual([]);
  });
  it("read details and definition lists", () => {
    const { blocks } = structure("<details>\n<summary> More </summary>\ninside\n</details>\n\nTerm\n: one\n: two\nOther\n: three");
    expect(blocks[0]).toMatchObject({ kind: "details", summary: "More", content: "inside" });
    expect(blocks[1]).toMatchObject({
      kind: "definitions",
      items: [
        { term: "Term", definitions: ["one", "two"] },
        { term: "Other", definitions: ["three"] },
      ],
    });
  });
  it("fold a heading down to the next one of its level or higher", () => {
    const lines = ["## A", "text", "### A.1", "more", "## B", "x", "# C", "## D"];
    const { lineFlags } = analyse(lines, featureFlags("", false));
    expect(foldRange(lines, lineFlags, 0)).toEqual({ from: 1, to: 3 });
    expect(foldRange(lines, lineFlags, 4)).toEqual({ from: 5, to: 5 });
    expect(foldRange(lines, lineFlags, 7)).toBeNull();
  });
});

describe("tables", () => {
  it("split rows only at unescaped pipes and keep the escapes", () => {
    expect(splitRow("| a \\| b | c<BR/>d |")).toEqual(["a \\| b", "c\nd"]);
    expect(splitRow("|x|")).toEqual(["x"]);
  });
  it("read the delimiter row as alignments", () => {
    const table = readTable(["| a | b | c | d |", "|:--|:-:|--:|---|", "| 1 | 2 |"]);
    expect(table.alignments).toEqual(["left", "center", "right", null]);
    expect(table.rows).toEqual([
      ["a", "b", "c", "d"],
      ["1", "2"],
    ]);
    expect(readTable([])).toEqual({ rows: [[""]], alignments: [] });
  });
  it("write a delimiter row, pad short rows and escape pipes typed into a cell", () => {
    const table = readTable(["| a \\| b | c |", "| 1 |"]);
    table.rows[1][0] = "x|y";
    table.rows[1][1] = "two\nlines";
    expect(writeTable(table)).toBe("| a \\| b | c |\n| --- | --- |\n| x\\|y | two<br>lines |");
  });
  it("survive a read after a write unchanged", () => {
    const source = "| h \\| 1 | h2 |\n| :---: | ---: |\n| a | \\\\ |";
    expect(writeTable(readTable(source.split("\n")))).toBe(source);
  });
});

describe("images", () => {
  it("read markdown images and img tags with their sizes", () => {
    const images = imagesOf(
      '![cat](</a b.png> "t") <img src=\'x.png\' width="50%" style="height: 2rem; max-width: 10px" alt=dog></img> <img src="y" width="big">',
    );
    expect(images.map(({ target, alt, width, height, maxWidth }) => ({ target, alt, width, height, maxWidth }))).toEqual([
      { target: "/a b.png", alt: "cat", width: undefined, height: undefined, maxWidth: undefined },
      { target: "x.png", alt: "dog", width: "50%", height: "2rem", maxWidth: "10px" },
      { target: "y", alt: "", width: undefined, height: undefined, maxWidth: undefined },
    ]);
  });
  it.each([
    ["/home/u/a.png", { kind: "local", path: "/home/u/a.png" }],
    ["C:\\pics\\a.png", { kind: "local", path: "C:\\pics\\a.png" }],
    ["file:///home/u/a%20b.png", { kind: "local", path: "/home/u/a b.png" }],
    ["file:///C:/a.png", { kind: "local", path: "C:/a.png" }],
    ["//cdn.example/a.png", { kind: "other", url: "//cdn.example/a.png" }],
    ["https://img.example:8080/a.png", { kind: "remote", url: "https://img.example:8080/a.png", host: "img.example:8080" }],
    ["pics/a.png", { kind: "relative", path: "pics/a.png" }],
    ["./my%20chart.png", { kind: "relative", path: "./my chart.png" }],
    ["../a%zz.png", { kind: "relative", path: "../a%zz.png" }],
    ["#top", { kind: "other", url: "#top" }],
    ["blob:abc", { kind: "other", url: "blob:abc" }],
    // Spellings the web view reads as web addresses are web addresses.
    ["http:/img.example/a.png", { kind: "remote", url: "http://img.example/a.png", host: "img.example" }],
    ["http:\\\\img.example\\a.png", { kind: "remote", url: "http://img.example/a.png", host: "img.example" }],
    ["HTTP:img.example/a.png", { kind: "remote", url: "http://img.example/a.png", host: "img.example" }],
    ["hTTpS:///img.example/a.png", { kind: "remote", url: "https://img.example/a.png", host: "img.example" }],
    ["ht\ttp://img.example/a.png", { kind: "remote", url: "http://img.example/a.png", host: "img.example" }],
    ["http://127.0.0.1:8080/a.png", { kind: "remote", url: "http://127.0.0.1:8080/a.png", host: "127.0.0.1:8080" }],
    ["data:image/png;base64,AAAA", { kind: "other", url: "data:image/png;base64,AAAA" }],
  ])("%s", (target, expected) => {
    expect(imageSource(target)).toEqual(expected);
  });
});

describe("image path beside a note", () => {
  it.each([
    ["chart.png", "notes/garden", { shown: "notes/garden/chart.png", absolute: "/w s/notes/garden/chart.png" }],
    ["./img/../chart.png", "notes", { shown: "notes/chart.png", absolute: "/w s/notes/chart.png" }],
    ["../../wiki/a.png", "notes/garden", { shown: "wiki/a.png", absolute: "/w s/wiki/a.png" }],
    ["img//a b.png", "", { shown: "img/a b.png", absolute: "/w s/img/a b.png" }],
    ["../../../etc/passwd.png", "notes/garden", null],
    ["..", "notes", null],
  ])("%s from %s", (relative, note, expected) => {
    expect(resolveNoteRelativePath("/w s/", note, relative)).toEqual(expected);
  });
  it("has no answer without a workspace", () => {
    expect(resolveNoteRelativePath("", "notes", "a.png")).toBeNull();
  });
});

describe("address under the pointer", () => {
  const line = "see [docs](https://a.example/d) or https://b.example/x, or [local](notes/a.md)";
  it.each([
    [8, "https://a.example/d"],
    [40, "https://b.example/x"],
    [62, null],
    [2, null],
  ])("at %i", (offset, expected) => {
    expect(addressAt(line, offset)).toBe(expected);
  });
});
