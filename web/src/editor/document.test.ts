import { describe, expect, it } from "vitest";
import {
  codePointCount,
  fingerprint,
  fingerprintText,
  isUntouchedNewNote,
  mergePendingReason,
  newNote,
  nextPolicy,
  sameNoteText,
  saveErrorMessage,
  saveRoute,
  textChange,
  type EditorDocument,
} from "./document";

const doc = (extra: Partial<EditorDocument>): EditorDocument => ({ ...newNote(), text: "body", ...extra });

describe("save routing", () => {
  it("sends each kind to its own command with trimmed fields", () => {
    expect(saveRoute(doc({ title: "  T ", folderPath: " notes/a ", sourceId: " " }), "autosave")).toEqual({
      command: "save_journal_entry",
      args: { draft: { folderPath: "notes/a", pipelinePolicy: "inherit", saveReason: "autosave", text: "body", title: "T" } },
    });
    expect(saveRoute(doc({ sourceType: "WebSnapshot", sourceId: "w", pipelinePolicy: "MemoOnly" }), "explicit")).toEqual({
      command: "save_web_snapshot_note",
      args: { draft: { pipelinePolicy: "memo_only", sourceId: "w", text: "body" } },
    });
    expect(saveRoute(doc({ sourceType: "WorkspaceSchema", text: "" }), "idle")).toEqual({
      command: "save_workspace_schema",
      args: { request: { body: "" } },
    });
    expect(() => saveRoute(doc({ sourceType: "ImportedFile" }), "explicit")).toThrow("unsupported.imported_file_editor_save");
  });

  it("maps four codes to their own text and shows anything else as it came", () => {
    const t = (key: string) => `<${key}>`;
    expect(saveErrorMessage("validation.request.invalid", t)).toBe("<screen.textEditor.error.invalidRequest>");
    expect(saveErrorMessage(new Error("  disk full "), t)).toBe("disk full");
    expect(saveErrorMessage("", t)).toBe("unknown error");
  });
});

describe("save policy", () => {
  it("lets an explicit or policy save replace a waiting timer save, never the other way", () => {
    expect(mergePendingReason(null, "autosave")).toBe("autosave");
    expect(mergePendingReason("autosave", "explicit")).toBe("explicit");
    expect(mergePendingReason("explicit", "idle")).toBe("explicit");
    expect(mergePendingReason("memo_toggle", "explicit")).toBe("explicit");
  });

  it("cycles the policy and recognises an untouched new note", () => {
    expect([nextPolicy("Inherit"), nextPolicy("Normal"), nextPolicy("MemoOnly")]).toEqual(["Normal", "MemoOnly", "Inherit"]);
    expect(isUntouchedNewNote(newNote())).toBe(true);
    expect(isUntouchedNewNote({ ...newNote(), pipelinePolicy: "Normal" })).toBe(false);
    expect(isUntouchedNewNote({ ...newNote(), text: "# Untitled\n" })).toBe(false);
  });
});

describe("character count", () => {
  it("counts code points", () => {
    expect(codePointCount("a😀b")).toBe(3);
  });
});

describe("texts from the disk", () => {
  it.each([
    ["typing at the end", "abc", "abcd", { from: 3, to: 3, insert: "d" }],
    ["a line in the middle", "one\ntwo", "one\nnew\ntwo", { from: 4, to: 4, insert: "new\n" }],
    ["a repeated letter", "aaa", "aa", { from: 2, to: 3, insert: "" }],
    ["everything", "abc", "xyz", { from: 0, to: 3, insert: "xyz" }],
  ])("%s is the smallest change", (_name, from, to, change) => {
    expect(textChange(from, to)).toEqual(change);
    const { from: at, to: end, insert } = textChange(from, to)!;
    expect(from.slice(0, at) + insert + from.slice(end)).toBe(to);
  });

  it("reads texts alike up to the line feeds at their end, and a fingerprint back to its text", () => {
    expect(textChange("same", "same")).toBeNull();
    expect(sameNoteText("body\n", "body")).toBe(true);
    expect(sameNoteText("body\n", "body.")).toBe(false);
    expect(fingerprintText(fingerprint({ text: "x\ny", title: "t", pipelinePolicy: "Inherit", effectivePipelinePolicy: "Normal" }))).toBe("x\ny");
    expect(fingerprintText(null)).toBeNull();
  });
});
