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
  // The last error with any credential in its addresses masked, and the
  // command that reproduces it.
  failure: { error: string; command: string } | null;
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
    failure:
      lastError === null || status === null
        ? null
        : { error: maskUrlCredentials(lastError), command: `git push -u origin ${maskUrlCredentials(status.branch)}` },
  };
}
