import { useSyncExternalStore } from "react";
import { asRecord, text } from "../ipc/read";
import { isInShell } from "../ipc/shell";
import { restart } from "../ipc/shellOperations";
import { writeStored } from "../ipc/storage";
import { checkForUpdate, downloadUpdate, installUpdate } from "./gateway";
import { createUpdateChecker, type DownloadEvent, type UpdaterPort } from "./updateChecker";

function readStored(key: string): string | null {
  try {
    return globalThis.localStorage.getItem(key);
  } catch {
    return null;
  }
}

// The window shell's updater: the update is named by the handle the shell
// keeps, and so are the downloaded bytes.
const shellUpdater: UpdaterPort = {
  async check() {
    if (!isInShell()) return null;
    const reply = asRecord(await checkForUpdate());
    if (reply === undefined) return null;
    const version = text(reply.version);
    if (version === undefined) throw new Error("the updater answered without a version");
    return { handle: reply.rid, version, notes: text(reply.body) ?? null, date: text(reply.date) ?? null };
  },
  download: (handle, onEvent) => downloadUpdate<DownloadEvent>(handle, onEvent),
  install: (handle, bytes) => installUpdate(handle, bytes),
  restart,
  async beforeLeave() {
    const ask = (window as { __QUORVELLIN_BEFORE_LEAVE__?: () => Promise<boolean> }).__QUORVELLIN_BEFORE_LEAVE__;
    return typeof ask === "function" ? (await ask()) !== false : true;
  },
  now: () => Date.now(),
  readStored,
  writeStored: (key, value) => writeStored(key, value),
  setTimer: (run, ms) => setTimeout(run, ms),
  clearTimer: (timer) => clearTimeout(timer as ReturnType<typeof setTimeout>),
};

// One checker for the page: the shell starts its automatic checks, the
// settings screen's card shows and drives it.
export const updateChecker = createUpdateChecker(shellUpdater);

export function useUpdateCheckerState() {
  return useSyncExternalStore(updateChecker.subscribe, updateChecker.getState);
}
