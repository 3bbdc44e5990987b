import { describe, expect, it } from "vitest";
import { CATALOG, fill } from "../i18n/catalog";
import { frontmatterProblemMessage, offersImport, readFrontmatterProblem } from "./frontmatterProblem";

const en = (key: string, values?: Record<string, string | number>) => fill(CATALOG.en[key] ?? key, values ?? {});

describe("front matter a note cannot be read with", () => {
  it("names the file and line, what is not read and how to write it", () => {
    const problem = readFrontmatterProblem({ filePath: "notes/Vault/a.md", line: 4, construct: "block_list_at_column_zero" });
    expect(problem).toEqual({ filePath: "notes/Vault/a.md", line: 4, construct: "block_list_at_column_zero", canImport: false });
    expect(frontmatterProblemMessage(problem!, en)).toBe(
      'notes/Vault/a.md, line 4: a list whose items start at the beginning of the line ("- item") is not read. Indent each item by two spaces ("  - item") or write the list on one line, as in tags: [one, two].',
    );
  });

  it("an unfinished merge in the header says to resolve it in the file", () => {
    const problem = readFrontmatterProblem({ filePath: "notes/a.md", line: 3, construct: "merge_conflict" });
    expect(frontmatterProblemMessage(problem!, en)).toBe("notes/a.md, line 3: this note has an unfinished merge in its header: resolve it in the file.");
  });

  it.each(["block_scalar", "nested_mapping", "merge_conflict", "missing", "other"])("%s has its own advice", (construct) => {
    const message = frontmatterProblemMessage(readFrontmatterProblem({ filePath: "notes/a.md", line: 2, construct })!, en);
    expect(message.startsWith("notes/a.md, line 2: ")).toBe(true);
    expect(message).not.toContain("notes.frontmatter");
  });

  it("only a file without any front matter that the backend can import is offered the import", () => {
    const offered = (construct: string, canImport: unknown) => offersImport(readFrontmatterProblem({ filePath: "notes/a.md", line: 1, construct, canImport })!);
    expect(offered("missing", true)).toBe(true);
    expect(offered("missing", false)).toBe(false);
    expect(offered("block_scalar", true)).toBe(false);
    expect(() => offered("missing", "yes")).toThrow();
  });

  it("a note read without trouble has no problem, and a malformed reply is refused", () => {
    expect(readFrontmatterProblem(null)).toBeNull();
    expect(() => readFrontmatterProblem({ filePath: "notes/a.md", line: 2, construct: "yaml" })).toThrow();
    expect(() => readFrontmatterProblem({ line: 2, construct: "other" })).toThrow();
  });
});
