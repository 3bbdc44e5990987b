import type { Translate } from "../i18n/I18nProvider";

export const FIRST_CHECK_DELAY_MS = 5_000;
export const CHECK_INTERVAL_MS = 86_400_000;

export type UpdateStatus =
  | { kind: "idle" }
  | { kind: "checking" }
  | { kind: "upToDate" }
  | { kind: "available"; version: string; notes: string | null; date: string | null }
  | { kind: "downloading"; version: string; downloaded: number; contentLength: number | null }
  | { kind: "readyToInstall"; version: string; notes: string | null; date: string | null }
  | { kind: "error"; message: string };

export interface FoundUpdate {
  version: string;
  notes: string | null;
  date: string | null;
}

export type DownloadEvent =
  { event: "Started"; data?: { contentLength?: number | null } } | { event: "Progress"; data: { chunkLength: number } } | { event: "Finished" };

// Only "false" turns automatic checks off.
export function readAutoCheck(raw: string | null | undefined): boolean {
  return raw !== "false";
}

export function readLastCheckAt(raw: string | null | undefined): number {
  if (raw === null || raw === undefined || !/^\d+$/.test(raw.trim())) return 0;
  const value = Number(raw.trim());
  return Number.isFinite(value) ? value : 0;
}

// When the first automatic check is due: 5 s after start, or later when the
// last check was less than a day ago, but never sooner than 5 s.
export function firstCheckDelay(lastCheckAt: number, now: number): number {
  if (lastCheckAt === 0) return FIRST_CHECK_DELAY_MS;
  return Math.max(FIRST_CHECK_DELAY_MS, CHECK_INTERVAL_MS - (now - lastCheckAt));
}

export function applyDownloadEvent(status: UpdateStatus, message: DownloadEvent): UpdateStatus {
  if (status.kind !== "downloading") return status;
  switch (message.event) {
    case "Started": {
      const length = message.data?.contentLength;
      return { ...status, downloaded: 0, contentLength: typeof length === "number" && Number.isFinite(length) ? length : null };
    }
    case "Progress":
      return { ...status, downloaded: status.downloaded + (Number.isFinite(message.data.chunkLength) ? message.data.chunkLength : 0) };
    case "Finished":
      return status.contentLength === null ? status : { ...status, downloaded: status.contentLength };
  }
}

export function downloadPercent(downloaded: number, contentLength: number | null): number | null {
  if (contentLength === null || contentLength <= 0) return null;
  return Math.min(100, Math.round((downloaded / contentLength) * 100));
}

const KNOWN_CODES: Readonly<Record<string, Parameters<Translate>[0]>> = {
  "updater.not_configured": "screen.settings.updater.error.notConfigured",
  "updater.not_release_install": "screen.settings.updater.error.notReleaseInstall",
};

// A refusal the shell names by its code reads as the program's own sentence.
export function updateErrorMessage(t: Translate, message: string): string {
  const trimmed = message.trim();
  const key = Object.hasOwn(KNOWN_CODES, trimmed) ? KNOWN_CODES[trimmed] : undefined;
  return key === undefined ? trimmed : `${t(key)} (${trimmed})`;
}

export function updateStatusText(t: Translate, status: UpdateStatus): string {
  switch (status.kind) {
    case "idle":
      return t("screen.settings.updater.status.idle");
    case "checking":
      return t("screen.settings.updater.status.checking");
    case "upToDate":
      return t("screen.settings.updater.status.upToDate");
    case "available":
      return t("screen.settings.updater.status.available");
    case "downloading": {
      const percent = downloadPercent(status.downloaded, status.contentLength);
      const text = t("screen.settings.updater.status.downloading");
      return percent === null ? text : `${text} ${percent}%`;
    }
    case "readyToInstall":
      return t("screen.settings.updater.status.readyToInstall");
    case "error":
      return `${t("screen.settings.updater.status.error")} ${updateErrorMessage(t, status.message)}`.trim();
  }
}

export interface UpdaterPort {
  check(): Promise<(FoundUpdate & { handle: unknown }) | null>;
  download(handle: unknown, onEvent: (event: DownloadEvent) => void): Promise<unknown>;
  install(handle: unknown, bytes: unknown): Promise<void>;
  restart(): Promise<void>;
  // The page's flush-and-ask before leaving; false keeps the window.
  beforeLeave(): Promise<boolean>;
  now(): number;
  readStored(key: string): string | null;
  writeStored(key: string, value: string): void;
  setTimer(run: () => void, ms: number): unknown;
  clearTimer(timer: unknown): void;
}

export const AUTO_CHECK_KEY = "quorvellin.updater.autoCheck";
export const LAST_CHECK_KEY = "quorvellin.updater.lastAutoCheckAt";

export interface UpdateCheckerState {
  status: UpdateStatus;
  checking: boolean;
  autoCheck: boolean;
}

function failure(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

// The page's update checker: manual and automatic checks (at most one at a
// time), the download with its progress, and installing with a restart.
export function createUpdateChecker(port: UpdaterPort) {
  let state: UpdateCheckerState = { status: { kind: "idle" }, checking: false, autoCheck: readAutoCheck(port.readStored(AUTO_CHECK_KEY)) };
  let handle: unknown = null;
  let found: FoundUpdate | null = null;
  let bytes: unknown = null;
  let timer: unknown = null;
  let running = false;
  const listeners = new Set<() => void>();
  const set = (change: Partial<UpdateCheckerState>) => {
    state = { ...state, ...change };
    for (const listener of listeners) listener();
  };

  const checkNow = async (): Promise<void> => {
    if (state.checking) return;
    set({ checking: true, status: { kind: "checking" } });
    try {
      const update = await port.check();
      if (update === null) set({ status: { kind: "upToDate" } });
      else {
        handle = update.handle;
        found = { version: update.version, notes: update.notes, date: update.date };
        set({ status: { kind: "available", ...found } });
      }
    } catch (error) {
      set({ status: { kind: "error", message: failure(error) } });
    } finally {
      set({ checking: false });
      port.writeStored(LAST_CHECK_KEY, String(port.now()));
    }
  };

  const automaticCheck = () => {
    if (handle === null) void checkNow();
  };
  const schedule = (delay: number) => {
    timer = port.setTimer(() => {
      automaticCheck();
      if (running) schedule(CHECK_INTERVAL_MS);
    }, delay);
  };
  const start = () => {
    if (running || !state.autoCheck) return;
    running = true;
    schedule(firstCheckDelay(readLastCheckAt(port.readStored(LAST_CHECK_KEY)), port.now()));
  };
  const stop = () => {
    running = false;
    if (timer !== null) port.clearTimer(timer);
    timer = null;
  };

  return {
    getState: () => state,
    subscribe(listener: () => void): () => void {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    checkNow,
    start,
    stop,
    setAutoCheck(on: boolean) {
      port.writeStored(AUTO_CHECK_KEY, on ? "true" : "false");
      set({ autoCheck: on });
      stop();
      if (on) start();
    },
    async download(): Promise<void> {
      if (state.status.kind !== "available" || found === null) return;
      const update = found;
      set({ status: { kind: "downloading", version: update.version, downloaded: 0, contentLength: null } });
      try {
        bytes = await port.download(handle, (event) => set({ status: applyDownloadEvent(state.status, event) }));
        set({ status: { kind: "readyToInstall", ...update } });
      } catch (error) {
        set({ status: { kind: "error", message: failure(error) } });
      }
    },
    async installAndRestart(): Promise<void> {
      if (state.status.kind !== "readyToInstall") return;
      // The page saves what it holds and asks about what it could not save;
      // a cancel sends nothing.
      if (!(await port.beforeLeave())) return;
      try {
        await port.install(handle, bytes);
        await port.restart();
      } catch (error) {
        set({ status: { kind: "error", message: failure(error) } });
      }
    },
  };
}
