// A note whose file holds front matter the program does not read (a shape
// another tool wrote): where it goes wrong and how to write it instead.
import type { MessageKey } from "../i18n/catalog";
import type { Translate } from "../i18n/I18nProvider";
import { errorText } from "../ipc/errors";
import { asRecord, bool, field, finiteNumber, hasField, text } from "../ipc/read";

// The code an open of such a note fails with.
export const FRONTMATTER_UNSUPPORTED = "validation.note.frontmatter_unsupported";

export const FRONTMATTER_CONSTRUCTS = ["block_list_at_column_zero", "block_scalar", "nested_mapping", "merge_conflict", "missing", "other"] as const;
export type FrontmatterConstruct = (typeof FRONTMATTER_CONSTRUCTS)[number];

export interface FrontmatterProblem {
  filePath: string;
  line: number;
  construct: FrontmatterConstruct;
  // The file has no front matter at all, and importing it where it lies
  // makes it this note again ("import_note_file_in_place").
  canImport: boolean;
}

const CONSTRUCT_TEXT: Readonly<Record<FrontmatterConstruct, MessageKey>> = {
  block_list_at_column_zero: "notes.frontmatter.construct.blockListAtColumnZero",
  block_scalar: "notes.frontmatter.construct.blockScalar",
  nested_mapping: "notes.frontmatter.construct.nestedMapping",
  merge_conflict: "notes.frontmatter.construct.mergeConflict",
  missing: "notes.frontmatter.construct.missing",
  other: "notes.frontmatter.construct.other",
};

// The reply of "describe_note_frontmatter": null, or where and what.
export function readFrontmatterProblem(reply: unknown): FrontmatterProblem | null {
  if (reply === null) return null;
  const record = asRecord(reply);
  const filePath = record === undefined ? undefined : text(field(record, "filePath"));
  const line = record === undefined ? undefined : finiteNumber(field(record, "line"));
  const construct = record === undefined ? undefined : field(record, "construct");
  const canImport = record === undefined || !hasField(record, "canImport") ? false : bool(field(record, "canImport"));
  if (filePath === undefined || line === undefined || canImport === undefined || !(FRONTMATTER_CONSTRUCTS as readonly unknown[]).includes(construct)) {
    throw new Error("describe_note_frontmatter returned an invalid response");
  }
  return { filePath, line, construct: construct as FrontmatterConstruct, canImport };
}

// Only a file without any front matter is offered the import: other shapes
// are the note's own header written another way, which the user fixes.
export function offersImport(problem: FrontmatterProblem): boolean {
  return problem.construct === "missing" && problem.canImport;
}

export const IMPORT_FILE_CHANGED = "validation.import.file_changed";

// The toast of a failed import: the file changed meanwhile, or the code.
export function importFailure(error: unknown, t: Translate): { title: string; message: string } {
  const code = errorText(error, "");
  const message = code === IMPORT_FILE_CHANGED ? t("notes.frontmatter.import.changed") : `${t("notes.frontmatter.import.failed")} ${code}`.trim();
  return { title: t("notes.frontmatter.import.failedTitle"), message };
}

// "notes/a.md, line 4: …what is not read… …how to write it…"
export function frontmatterProblemMessage(problem: FrontmatterProblem, t: Translate): string {
  return `${t("notes.frontmatter.where", { path: problem.filePath, line: problem.line })} ${t(CONSTRUCT_TEXT[problem.construct])}`;
}
