import { describe, expect, it } from "vitest";
import * as b from "./body";

const utc = { locale: "en", timeZone: "UTC" };

describe("body sections", () => {
  it("splits at second-level headings and folds history and evidence", () => {
    const sections = b.splitSections(
      "intro line\r\n\r\n## Definition\nText\n### History\nnot a section\n## Evidence\n- [x] quote\n## Related concepts\n- [[Other]]\n## 根拠\n- more\n",
      utc,
    );
    expect(sections.map((s) => [s.kind, s.title])).toEqual([
      ["default", null],
      ["default", "Definition"],
      ["evidence", "Evidence"],
      ["evidence", "根拠"],
    ]);
    expect(sections[1].body).toBe("## Definition\nText\n### History\nnot a section");
    expect(sections[2].body).toBe("- [x] quote");
    expect(sections[0].key).toBe("0-default");
  });

  it("drops a blank lead and blank sections", () => {
    expect(b.splitSections("\n  \n## Empty\n\n## History\n", utc)).toEqual([{ key: "0-Empty", kind: "default", title: "Empty", body: "## Empty\n" }]);
  });

  it.each([
    ["History", "history"],
    [" 変遷 ", "history"],
    ["履歴", "history"],
    ["EVIDENCE", "evidence"],
    ["Conceptos relacionados", "related"],
    ["相关概念", "related"],
    ["Notes", "default"],
  ])("the title %j is a %s section", (title, kind) => {
    expect(b.sectionKind(title)).toBe(kind);
  });

  it("shows history newest first with local minutes", () => {
    const [history] = b.splitSections("## History\n- 2024-05-01T10:20:30.123Z first\n- 2024-05-02T08:00:00+02:00 second\n\n1. one\n2. two\n", {
      locale: "en",
      timeZone: "Asia/Tokyo",
    });
    expect(history.body).toBe("- 2024-05-02 15:00 second\n- 2024-05-01 19:20 first\n\n2. two\n1. one\n");
  });

  it("keeps a timestamp that does not parse", () => {
    expect(b.rewriteHistory("- 2024-13-45T99:99:99Z odd", utc)).toBe("- 2024-13-45T99:99:99Z odd");
  });

  it("reverses only runs of one list kind", () => {
    expect(b.reverseListRuns("- a\n- b\n1. c\n2. d\ntext\n* e\n+ f")).toBe("- b\n- a\n2. d\n1. c\ntext\n+ f\n* e");
  });
});

describe("references in the body", () => {
  const upper = "0A1B2C3D-0000-4000-8000-00000000ABCD";
  it("collects lowercase source ids outside fences only", () => {
    const text = `see [${upper}] and [${upper.toLowerCase()}]\n\`\`\`\n[11111111-0000-4000-8000-000000000000]\n\`\`\`\n[not-a-uuid]`;
    expect(b.sourceReferences(text)).toEqual([upper.toLowerCase()]);
    expect(b.sourceReferences(`\`\`\`\n[${upper}]\n\`\`\``)).toEqual([]);
  });

  it("collects concept link names trimmed and once", () => {
    expect(b.conceptLinks("[[ Alpha ]] and [[Alpha]] [[]] [[a[b]]\n```\n[[Fenced]]\n```\n[[Beta]]")).toEqual(["Alpha", "Beta"]);
  });
});

describe("blocks", () => {
  it("parses code, headings, lists, quotes and paragraphs", () => {
    const blocks = b.parseBlocks("# Title\ntext one\ncontinues\n- a\n- b\n1. c\n> quoted\n> more\n```ts \nconst x = 1;\n```\n\n####### seven");
    expect(blocks).toEqual([
      { kind: "heading", level: 1, text: "Title" },
      { kind: "paragraph", text: "text one continues" },
      { kind: "list", ordered: false, items: ["a", "b"] },
      { kind: "list", ordered: true, items: ["c"] },
      { kind: "quote", text: "quoted more" },
      { kind: "code", language: "ts", text: "const x = 1;" },
      { kind: "paragraph", text: "####### seven" },
    ]);
  });

  it("runs an unclosed fence to the end", () => {
    expect(b.parseBlocks("```\n<script>x</script>")).toEqual([{ kind: "code", language: "", text: "<script>x</script>" }]);
  });
});

describe("inline pieces", () => {
  it("finds the first form at each point, left to right", () => {
    expect(b.parseInline("a [[Link]] `code` **bold *it* x** *em* [t](https://x.org/a_(b)) end")).toEqual([
      { kind: "text", text: "a " },
      { kind: "conceptLink", name: "Link" },
      { kind: "text", text: " " },
      { kind: "code", text: "code" },
      { kind: "text", text: " " },
      {
        kind: "strong",
        children: [
          { kind: "text", text: "bold " },
          { kind: "emphasis", children: [{ kind: "text", text: "it" }] },
          { kind: "text", text: " x" },
        ],
      },
      { kind: "text", text: " " },
      { kind: "emphasis", children: [{ kind: "text", text: "em" }] },
      { kind: "text", text: " " },
      { kind: "link", text: "t", href: "https://x.org/a_(b)" },
      { kind: "text", text: " end" },
    ]);
  });

  it.each([
    ["javascript:alert(1)", null],
    ["file:///etc/passwd", null],
    ["data:text/html,x", null],
    ["relative/page", null],
    ["mailto:a@b.org", "mailto:a@b.org"],
    [" HTTPS://Example.org ", "https://example.org/"],
  ])("a link to %j targets %j", (target, href) => {
    expect(b.safeLinkTarget(target)).toBe(href);
  });

  it("renders a link of another scheme as its text alone, and HTML as text", () => {
    expect(b.parseInline("[click](javascript:alert(1)) <b>x</b>")).toEqual([
      { kind: "text", text: "click" },
      { kind: "text", text: " <b>x</b>" },
    ]);
  });

  it("reads a bracketed UUID as a source reference in lower case", () => {
    expect(b.parseInline("- [0A1B2C3D-0000-4000-8000-00000000ABCD] quote")).toEqual([
      { kind: "text", text: "- " },
      { kind: "sourceRef", sourceId: "0a1b2c3d-0000-4000-8000-00000000abcd", raw: "[0A1B2C3D-0000-4000-8000-00000000ABCD]" },
      { kind: "text", text: " quote" },
    ]);
  });

  it.each([
    [{ sourceId: "s", title: "  Title ", filePath: "notes/x.md" }, "Title"],
    [{ sourceId: "s", title: null, filePath: "notes/Plan.MD" }, "Plan"],
    [{ sourceId: "s", title: " ", filePath: "" }, "[s]"],
  ])("labels the source %j as %s", (summary, label) => {
    expect(b.sourceLabel(summary)).toBe(label);
  });
});
