import { describe, expect, it, vi } from "vitest";
import {
  applyDownloadEvent,
  AUTO_CHECK_KEY,
  CHECK_INTERVAL_MS,
  createUpdateChecker,
  firstCheckDelay,
  LAST_CHECK_KEY,
  readAutoCheck,
  readLastCheckAt,
  updateStatusText,
  type UpdaterPort,
  type UpdateStatus,
} from "./updateChecker";

const minute = 60_000;
const hour = 60 * minute;
const now = 1_800_000_000_000;

describe("when the first automatic check comes", () => {
  it.each([
    ["never checked", 0, 5_000],
    ["23 h 59 min ago", now - (23 * hour + 59 * minute), minute],
    ["three days ago", now - 72 * hour, 5_000],
    ["a second ago", now - 1_000, CHECK_INTERVAL_MS - 1_000],
    ["in the future (a clock set back)", now + hour, CHECK_INTERVAL_MS + hour],
  ])("last check %s", (_what, last, delay) => {
    expect(firstCheckDelay(last, now)).toBe(delay);
  });

  it.each([
    [null, true],
    ["true", true],
    ["false", false],
    ["FALSE", true],
    ["", true],
  ])("the switch stored as %j is on: %s", (raw, on) => expect(readAutoCheck(raw)).toBe(on));

  it.each([
    [null, 0],
    ["", 0],
    ["abc", 0],
    ["-5", 0],
    ["1700000000000", 1_700_000_000_000],
  ])("the last check stored as %j reads %d", (raw, value) => expect(readLastCheckAt(raw)).toBe(value));
});

const t = ((key: string) => key) as Parameters<typeof updateStatusText>[0];

describe("the download's progress", () => {
  const downloading: UpdateStatus = { kind: "downloading", version: "0.2.0", downloaded: 0, contentLength: null };
  it.each<[string, Parameters<typeof applyDownloadEvent>[1][], string]>([
    [
      "a known total",
      [
        { event: "Started", data: { contentLength: 300 } },
        { event: "Progress", data: { chunkLength: 100 } },
      ],
      "33%",
    ],
    [
      "rounded, at most 100",
      [
        { event: "Started", data: { contentLength: 3 } },
        { event: "Progress", data: { chunkLength: 5 } },
      ],
      "100%",
    ],
    ["finished sets the total", [{ event: "Started", data: { contentLength: 10 } }, { event: "Finished" }], "100%"],
    ["no total: no percentage", [{ event: "Started", data: {} }, { event: "Progress", data: { chunkLength: 100 } }, { event: "Finished" }], ""],
    ["a total of zero: no percentage", [{ event: "Started", data: { contentLength: 0 } }], ""],
  ])("%s", (_what, events, suffix) => {
    const status = events.reduce(applyDownloadEvent, downloading);
    expect(updateStatusText(t, status)).toBe(`screen.settings.updater.status.downloading${suffix === "" ? "" : ` ${suffix}`}`);
  });

  it("names the shell's refusals in the program's words", () => {
    expect(updateStatusText(t, { kind: "error", message: " updater.not_release_install " })).toBe(
      "screen.settings.updater.status.error screen.settings.updater.error.notReleaseInstall (updater.not_release_install)",
    );
    expect(updateStatusText(t, { kind: "error", message: "timed out " })).toBe("screen.settings.updater.status.error timed out");
  });
});

function fakePort(overrides: Partial<UpdaterPort> = {}) {
  const stored = new Map<string, string>();
  const timers: { run: () => void; ms: number; cleared: boolean }[] = [];
  const port: UpdaterPort = {
    check: vi.fn(async () => ({ handle: 7, version: "0.2.0", notes: null, date: null })),
    download: vi.fn(async (_handle, onEvent) => {
      onEvent({ event: "Started", data: { contentLength: 10 } });
      onEvent({ event: "Progress", data: { chunkLength: 10 } });
      onEvent({ event: "Finished" });
      return 9;
    }),
    install: vi.fn(async () => {}),
    restart: vi.fn(async () => {}),
    beforeLeave: vi.fn(async () => true),
    now: () => now,
    readStored: (key) => stored.get(key) ?? null,
    writeStored: (key, value) => stored.set(key, value),
    setTimer: (run, ms) => {
      const timer = { run, ms, cleared: false };
      timers.push(timer);
      return timer;
    },
    clearTimer: (timer) => {
      (timer as { cleared: boolean }).cleared = true;
    },
    ...overrides,
  };
  return { port, stored, timers };
}

describe("the checker", () => {
  it("checks 5 s after a first start, then daily, but not again while an update is held", async () => {
    const { port, stored, timers } = fakePort({ check: vi.fn(async () => null) });
    const checker = createUpdateChecker(port);
    checker.start();
    expect(timers.map((timer) => timer.ms)).toEqual([5_000]);
    timers[0].run();
    await vi.waitFor(() => expect(checker.getState().status.kind).toBe("upToDate"));
    expect(stored.get(LAST_CHECK_KEY)).toBe(String(now));
    expect(timers[1].ms).toBe(CHECK_INTERVAL_MS);

    (port.check as ReturnType<typeof vi.fn>).mockResolvedValue({ handle: 1, version: "0.2.0", notes: "n", date: null });
    timers[1].run();
    await vi.waitFor(() => expect(checker.getState().status.kind).toBe("available"));
    timers[2].run();
    expect(port.check).toHaveBeenCalledTimes(2);
  });

  it("stores the last check time even when the check fails", async () => {
    const { port, stored } = fakePort({ check: () => Promise.reject("update endpoint did not respond with a successful status code") });
    const checker = createUpdateChecker(port);
    await checker.checkNow();
    expect(checker.getState().status).toEqual({ kind: "error", message: "update endpoint did not respond with a successful status code" });
    expect(checker.getState().checking).toBe(false);
    expect(stored.get(LAST_CHECK_KEY)).toBe(String(now));
  });

  it("switching off cancels the timer and is remembered", () => {
    const { port, stored, timers } = fakePort();
    const checker = createUpdateChecker(port);
    checker.start();
    checker.setAutoCheck(false);
    expect(timers[0].cleared).toBe(true);
    expect(stored.get(AUTO_CHECK_KEY)).toBe("false");
    expect(createUpdateChecker(port).getState().autoCheck).toBe(false);
    checker.setAutoCheck(true);
    expect(timers).toHaveLength(2);
  });

  it("downloads, then installs and restarts only after the page agreed to leave", async () => {
    const { port } = fakePort();
    const checker = createUpdateChecker(port);
    await checker.checkNow();
    await checker.download();
    expect(checker.getState().status).toEqual({ kind: "readyToInstall", version: "0.2.0", notes: null, date: null });

    (port.beforeLeave as ReturnType<typeof vi.fn>).mockResolvedValueOnce(false);
    await checker.installAndRestart();
    expect(port.install).not.toHaveBeenCalled();

    await checker.installAndRestart();
    expect(port.install).toHaveBeenCalledWith(7, 9);
    expect(port.restart).toHaveBeenCalledTimes(1);
  });

  it("a failed install ends in an error and restarts nothing", async () => {
    const { port } = fakePort({ install: () => Promise.reject("updater.not_release_install") });
    const checker = createUpdateChecker(port);
    await checker.checkNow();
    await checker.download();
    await checker.installAndRestart();
    expect(checker.getState().status).toEqual({ kind: "error", message: "updater.not_release_install" });
    expect(port.restart).not.toHaveBeenCalled();
  });
});
