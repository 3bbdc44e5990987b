import { errorText } from "../ipc/errors";
import { asRecord, field, finiteNumber } from "../ipc/read";
import { STORAGE_KEYS } from "../ipc/storage";

export interface WorkspaceRootImportCandidates {
  workspaceRoot: string;
  markdownFileCount: number;
  markdownFilePaths: string[];
}

export const INVALID_CANDIDATES = "workspace_root_import_candidates returned an invalid response";
export const SAMPLE_PATH_COUNT = 8;

// The candidates reply: camel-case keys or their snake-case twins, the paths
// also under "paths"; any other shape is refused.
export function readWorkspaceRootImportCandidates(reply: unknown): WorkspaceRootImportCandidates {
  const record = asRecord(reply);
  if (record === undefined) throw new Error(INVALID_CANDIDATES);
  const root = field(record, "workspaceRoot");
  const count = finiteNumber(field(record, "markdownFileCount"));
  const paths = field(record, "markdownFilePaths") ?? record.paths;
  if (typeof root !== "string" || count === undefined || !Array.isArray(paths) || !paths.every((p) => typeof p === "string")) {
    throw new Error(INVALID_CANDIDATES);
  }
  return { workspaceRoot: root, markdownFileCount: count, markdownFilePaths: paths as string[] };
}

export function promptRecordKey(workspaceRoot: string): string {
  return `${STORAGE_KEYS.workspaceRootImportPrompt}${encodeURIComponent(workspaceRoot)}`;
}

// The first eight paths, relative to the root where they lie below it, one a
// line, and "..." when there are more.
export function samplePathLines(workspaceRoot: string, paths: readonly string[]): string {
  let root = workspaceRoot.replace(/\\/g, "/");
  while (root.endsWith("/")) root = root.slice(0, -1);
  const lines = paths.slice(0, SAMPLE_PATH_COUNT).map((raw) => {
    const path = raw.replace(/\\/g, "/");
    return path.startsWith(`${root}/`) ? path.slice(root.length + 1) : path;
  });
  if (paths.length > SAMPLE_PATH_COUNT) lines.push("...");
  return lines.join("\n");
}

export interface WorkspaceRootImportDeps {
  inShell: boolean;
  candidates: () => Promise<unknown>;
  importCandidates: () => Promise<unknown>;
  confirm: (message: string) => boolean | Promise<boolean>;
  message: (values: { count: number; path: string; samplePaths: string }) => string;
  hasRecord: (key: string) => boolean;
  writeRecord: (key: string) => void;
  // False once the data directory has changed since the run began.
  stillCurrent: () => boolean;
  imported: (count: number) => void;
  failed: (detail: string) => void;
}

export type WorkspaceRootImportOutcome = "skipped" | "declined" | "imported" | "failed" | "stale";

// One run of the prompt: ask for the candidates, ask the user once per
// workspace root, import on OK. The record is written on Cancel and after a
// successful import, never after a failed one, so that prompt comes back.
export async function runWorkspaceRootImportPrompt(deps: WorkspaceRootImportDeps): Promise<WorkspaceRootImportOutcome> {
  let found: WorkspaceRootImportCandidates;
  try {
    found = readWorkspaceRootImportCandidates(await deps.candidates());
  } catch {
    return "skipped";
  }
  if (!deps.stillCurrent()) return "stale";
  const key = promptRecordKey(found.workspaceRoot);
  if (!deps.inShell || found.workspaceRoot.trim() === "" || found.markdownFileCount <= 0 || deps.hasRecord(key)) {
    return "skipped";
  }
  const accepted = await deps.confirm(
    deps.message({
      count: found.markdownFileCount,
      path: found.workspaceRoot,
      samplePaths: samplePathLines(found.workspaceRoot, found.markdownFilePaths),
    }),
  );
  if (!deps.stillCurrent()) return "stale";
  if (!accepted) {
    deps.writeRecord(key);
    return "declined";
  }
  try {
    const ids = await deps.importCandidates();
    deps.writeRecord(key);
    deps.imported(Array.isArray(ids) ? ids.length : 0);
    return "imported";
  } catch (error) {
    deps.failed(errorText(error, ""));
    return "failed";
  }
}
