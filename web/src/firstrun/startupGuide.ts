// The startup guide's small Markdown reader: headings of one to three "#",
// paragraphs, "- " lists, fenced code and pictures on a line of their own.
// Nothing else is markup; every text is shown as it stands.

export type GuideBlock =
  | { kind: "heading"; level: 1 | 2 | 3; text: string }
  | { kind: "paragraph"; text: string }
  | { kind: "list"; items: string[] }
  | { kind: "code"; language: string; text: string }
  | { kind: "picture"; alt: string; address: string };

const HEADING = /^(#{1,3}) (.+)$/;
const PICTURE = /^!\[([^\]]*)\]\(([^)]*)\)$/;

export function parseGuide(source: string): GuideBlock[] {
  const blocks: GuideBlock[] = [];
  let paragraph: string[] = [];
  let list: string[] | null = null;
  let code: { language: string; lines: string[] } | null = null;

  const endParagraph = () => {
    if (paragraph.length > 0) blocks.push({ kind: "paragraph", text: paragraph.join(" ") });
    paragraph = [];
  };
  const endList = () => {
    if (list !== null && list.length > 0) blocks.push({ kind: "list", items: list });
    list = null;
  };

  for (const line of source.replace(/\r\n/g, "\n").split("\n")) {
    const trimmed = line.trim();
    if (code !== null) {
      if (trimmed.startsWith("```")) {
        blocks.push({ kind: "code", language: code.language, text: code.lines.join("\n") });
        code = null;
      } else code.lines.push(line);
      continue;
    }
    if (trimmed.startsWith("```")) {
      endParagraph();
      endList();
      code = { language: trimmed.slice(3).trim(), lines: [] };
      continue;
    }
    if (trimmed === "") {
      endParagraph();
      endList();
      continue;
    }
    const heading = HEADING.exec(trimmed);
    if (heading !== null) {
      endParagraph();
      endList();
      blocks.push({ kind: "heading", level: heading[1].length as 1 | 2 | 3, text: heading[2].trim() });
      continue;
    }
    const picture = PICTURE.exec(trimmed);
    if (picture !== null) {
      endParagraph();
      endList();
      blocks.push({ kind: "picture", alt: picture[1], address: picture[2] });
      continue;
    }
    if (trimmed.startsWith("- ")) {
      endParagraph();
      list ??= [];
      list.push(trimmed.slice(2).trim());
      continue;
    }
    endList();
    paragraph.push(trimmed);
  }
  const open = code as { language: string; lines: string[] } | null;
  if (open !== null && open.lines.length > 0) blocks.push({ kind: "code", language: open.language, text: open.lines.join("\n") });
  endParagraph();
  endList();
  return blocks;
}
