import { describe, expect, it } from "vitest";
import type { GitSyncStatus } from "../ipc/records";
import { OUTSIDE_SHELL_GIT_SYNC_STATUS } from "../test/stubs";
import { gitSyncView } from "./gitSyncView";

const status: GitSyncStatus = { ...OUTSIDE_SHELL_GIT_SYNC_STATUS, enabled: true };

describe("git sync card", () => {
  it.each([
    ["loading", null, "checking", "checking"],
    ["error", status, "unavailable", "unavailable"],
    ["ready", { ...status, enabled: false }, "off", "off"],
    ["ready", { ...status, running: true, pending: true }, "pushing", "pushing"],
    ["ready", { ...status, pending: true, lastError: "boom" }, "failed", "pending"],
    ["ready", { ...status, lastSuccessAt: "2026-12-16T09:00:00Z" }, "pushed", "pushed"],
    ["ready", status, "configured", "configured"],
  ] as const)("%s %j shows badge %s and status %s", (loadState, snapshot, badge, text) => {
    const view = gitSyncView({ loadState, snapshot }, false);
    expect(view.badge.label).toBe(`screen.settings.gitSync.status.${badge}`);
    expect(view.status).toBe(`screen.settings.gitSync.status.${text}`);
  });

  it("masks credentials in the last error and asks to save a dirty form first", () => {
    const failed = { ...status, lastError: "fatal: could not read from 'https://ghp_x@github.com/me/n.git'" };
    const view = gitSyncView({ loadState: "ready", snapshot: failed }, false);
    expect(view.failure).toEqual({ error: "fatal: could not read from 'https://***@github.com/me/n.git'", command: "git push -u origin main" });
    expect(view.hint).toBe("screen.settings.gitSync.status.errorHint");
    expect(gitSyncView({ loadState: "ready", snapshot: failed }, true).hint).toBe("screen.settings.gitSync.status.saveFirst");
  });

  it.each([
    ["validation error: git_sync.remote_ahead: the remote's branch 'main' has commits this workspace does not have", "remoteAhead"],
    ["validation error: git_sync.merge_unfinished: a merge is unfinished in the workspace folder", "mergeUnfinished"],
  ] as const)("tells %j in the user's words, without git's text", (lastError, reason) => {
    const view = gitSyncView({ loadState: "ready", snapshot: { ...status, lastError } }, false);
    expect(view.failure).toEqual({ reason: `screen.settings.gitSync.failure.${reason}` });
    expect(view.badge.label).toBe("screen.settings.gitSync.status.failed");
  });
});
