import type { MessageKey } from "../i18n/catalog";
import type { GitSyncStatus } from "../ipc/records";
import type { Polled } from "../shell/footerModel";
import type { Tone } from "./parts";
import { maskUrlCredentials } from "./redact";

// What the git sync card shows of the footer's polled status.

export interface GitSyncView {
  badge: { label: MessageKey; tone: Tone };
  status: MessageKey;
  hint: MessageKey;
  // A failure the program knows the way out of is told in the user's
  // language; any other is shown as git said it (credentials masked) with the
  // command that reproduces it.
  failure: { reason: MessageKey } | { error: string; command: string } | null;
}

// The codes git sync puts at the front of the failures it explains.
const KNOWN_FAILURES: ReadonlyArray<[string, MessageKey]> = [
  ["git_sync.remote_ahead", "screen.settings.gitSync.failure.remoteAhead"],
  ["git_sync.merge_unfinished", "screen.settings.gitSync.failure.mergeUnfinished"],
];

export function knownGitSyncFailure(lastError: string): MessageKey | null {
  return KNOWN_FAILURES.find(([code]) => lastError.includes(`${code}:`))?.[1] ?? null;
}

function failureView(lastError: string, branch: string): GitSyncView["failure"] {
  const reason = knownGitSyncFailure(lastError);
  if (reason !== null) return { reason };
  return { error: maskUrlCredentials(lastError), command: `git push -u origin ${maskUrlCredentials(branch)}` };
}

export function gitSyncView(polled: Polled<GitSyncStatus>, formDirty: boolean): GitSyncView {
  const status = polled.snapshot;
  let badge: GitSyncView["badge"];
  let text: MessageKey;
  if (polled.loadState === "loading" && status === null) {
    badge = { label: "screen.settings.gitSync.status.checking", tone: "muted" };
    text = badge.label;
  } else if (polled.loadState === "error" || status === null) {
    badge = { label: "screen.settings.gitSync.status.unavailable", tone: "warning" };
    text = badge.label;
  } else if (!status.enabled) {
    badge = { label: "screen.settings.gitSync.status.off", tone: "muted" };
    text = badge.label;
  } else if (status.running) {
    badge = { label: "screen.settings.gitSync.status.pushing", tone: "success" };
    text = badge.label;
  } else {
    badge =
      status.lastError !== null
        ? { label: "screen.settings.gitSync.status.failed", tone: "warning" }
        : status.lastSuccessAt !== null
          ? { label: "screen.settings.gitSync.status.pushed", tone: "success" }
          : { label: "screen.settings.gitSync.status.configured", tone: "muted" };
    text = status.pending ? "screen.settings.gitSync.status.pending" : badge.label;
  }
  const lastError = status?.lastError ?? null;
  const hint: MessageKey = formDirty
    ? "screen.settings.gitSync.status.saveFirst"
    : lastError !== null
      ? "screen.settings.gitSync.status.errorHint"
      : "screen.settings.gitSync.status.hint";
  return {
    badge,
    status: text,
    hint,
    failure: lastError === null || status === null ? null : failureView(lastError, status.branch),
  };
}
