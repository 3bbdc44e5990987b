import { describe, expect, it, vi } from "vitest";
import {
  INVALID_CANDIDATES,
  promptRecordKey,
  readWorkspaceRootImportCandidates,
  runWorkspaceRootImportPrompt,
  samplePathLines,
  type WorkspaceRootImportDeps,
} from "./workspaceRootImport";

const root = "/home/u/Documents/quorvellin";
const nine = Array.from({ length: 9 }, (_, i) => `${root}/drafts/n${i + 1}.md`);

function deps(overrides: Partial<WorkspaceRootImportDeps> = {}) {
  const records = new Set<string>();
  const base: WorkspaceRootImportDeps = {
    inShell: true,
    candidates: async () => ({ workspaceRoot: root, markdownFileCount: 9, markdownFilePaths: nine }),
    importCandidates: async () => ["a", "b", "c"],
    confirm: vi.fn(() => true),
    message: ({ count, path, samplePaths }) => `${count}|${path}|${samplePaths}`,
    hasRecord: (key) => records.has(key),
    writeRecord: (key) => records.add(key),
    stillCurrent: () => true,
    imported: vi.fn(),
    failed: vi.fn(),
  };
  return { records, deps: { ...base, ...overrides } };
}

describe("the candidates reply", () => {
  it.each([
    [{ workspaceRoot: root, markdownFileCount: 1, markdownFilePaths: ["a.md"] }, true],
    [{ workspace_root: root, markdown_file_count: 1, markdown_file_paths: ["a.md"] }, true],
    [{ workspaceRoot: root, markdownFileCount: 1, paths: ["a.md"] }, true],
    [{ workspaceRoot: root, markdownFileCount: Number.NaN, markdownFilePaths: [] }, false],
    [{ workspaceRoot: root, markdownFileCount: 1, markdownFilePaths: [3] }, false],
    [{ markdownFileCount: 1, markdownFilePaths: [] }, false],
    [[], false],
  ])("%j reads: %s", (reply, ok) => {
    if (ok) expect(readWorkspaceRootImportCandidates(reply).markdownFilePaths).toEqual(["a.md"]);
    else expect(() => readWorkspaceRootImportCandidates(reply)).toThrow(INVALID_CANDIDATES);
  });
});

describe("the sample list", () => {
  it.each([
    [root, nine, [...nine.slice(0, 8).map((p) => p.slice(root.length + 1)), "..."]],
    [`${root}/`, [`${root}/a.md`], ["a.md"]],
    ["C:\\ws", ["C:\\ws\\sub\\a.md", "D:\\other\\b.md"], ["sub/a.md", "D:/other/b.md"]],
    [root, [`${root}x/a.md`], [`${root}x/a.md`]],
  ])("root %s", (workspaceRoot, paths, lines) => {
    expect(samplePathLines(workspaceRoot, paths).split("\n")).toEqual(lines);
  });
});

describe("one run of the prompt", () => {
  it("asks with eight samples and '...', imports on OK and never asks again for that root", async () => {
    const { records, deps: d } = deps();
    expect(await runWorkspaceRootImportPrompt(d)).toBe("imported");
    const asked = (d.confirm as ReturnType<typeof vi.fn>).mock.calls[0][0] as string;
    expect(asked.split("|")[2].split("\n")).toHaveLength(9);
    expect(asked.endsWith("\n...")).toBe(true);
    expect(d.imported).toHaveBeenCalledWith(3);
    expect(records.has(promptRecordKey(root))).toBe(true);
    expect(await runWorkspaceRootImportPrompt(d)).toBe("skipped");
    expect(d.confirm).toHaveBeenCalledTimes(1);
  });

  it("remembers a Cancel, per root", async () => {
    const { records, deps: d } = deps({ confirm: () => false });
    expect(await runWorkspaceRootImportPrompt(d)).toBe("declined");
    expect([...records]).toEqual([promptRecordKey(root)]);
    const other = { ...d, candidates: async () => ({ workspaceRoot: "/elsewhere", markdownFileCount: 1, markdownFilePaths: ["/elsewhere/a.md"] }) };
    expect(await runWorkspaceRootImportPrompt(other)).toBe("declined");
    expect(records.size).toBe(2);
  });

  it("leaves a failed import to be asked again, and says why", async () => {
    const { records, deps: d } = deps({ importCandidates: () => Promise.reject("database is locked") });
    expect(await runWorkspaceRootImportPrompt(d)).toBe("failed");
    expect(d.failed).toHaveBeenCalledWith("database is locked");
    expect(records.size).toBe(0);
  });

  it.each<[string, Partial<WorkspaceRootImportDeps>, string]>([
    ["outside the shell", { inShell: false }, "skipped"],
    ["no files", { candidates: async () => ({ workspaceRoot: root, markdownFileCount: 0, markdownFilePaths: [] }) }, "skipped"],
    ["an empty root", { candidates: async () => ({ workspaceRoot: " ", markdownFileCount: 2, markdownFilePaths: [] }) }, "skipped"],
    ["a failed candidates call", { candidates: () => Promise.reject(new Error("boom")) }, "skipped"],
    ["a reply of the wrong shape", { candidates: async () => ({ count: 3 }) }, "skipped"],
    ["a data directory changed meanwhile", { stillCurrent: () => false }, "stale"],
  ])("does nothing for %s", async (_what, overrides, outcome) => {
    const { records, deps: d } = deps(overrides);
    expect(await runWorkspaceRootImportPrompt(d)).toBe(outcome);
    expect(d.confirm).not.toHaveBeenCalled();
    expect(records.size).toBe(0);
  });
});
