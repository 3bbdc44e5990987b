import { describe, expect, it } from "vitest";
import { lookup } from "../i18n/catalog";
import type { Translate } from "../i18n/I18nProvider";
import type { DreamStatus, GitSyncStatus } from "../ipc/records";
import { OUTSIDE_SHELL_GIT_SYNC_STATUS } from "../test/stubs";
import { footerMetrics, footerTime, type FooterInputs } from "./footerModel";

const t: Translate = (key) => lookup("en", key);

const git: GitSyncStatus = { ...OUTSIDE_SHELL_GIT_SYNC_STATUS, enabled: true };
const dream: DreamStatus = { running: false, dreamSchedule: "0 3 * * *", lastRunAt: null, lastResult: null };

const base: FooterInputs = {
  setupCompleted: true,
  busy: false,
  llmMode: "claude-cli",
  probe: { kind: "loading" },
  model: null,
  dream: { loadState: "ready", snapshot: dream },
  gitSync: { loadState: "ready", snapshot: git },
};

const metric = (inputs: Partial<FooterInputs>, id: string) => {
  const found = footerMetrics(t, { ...base, ...inputs }, "en-GB").find((m) => m.id === id);
  return found === undefined ? undefined : { value: found.value, tone: found.tone };
};

const time = (iso: string) => footerTime(iso, "en-GB")!;

describe("footer metrics", () => {
  it("lists pipeline, LLM, dream and git, and the model only while a download is reported", () => {
    expect(footerMetrics(t, base).map((m) => m.id)).toEqual(["pipeline", "llm", "dream", "gitSync"]);
    const model = { modelId: "base", phase: "verifying", receivedBytes: 1, totalBytes: null } as const;
    expect(footerMetrics(t, { ...base, model }).map((m) => m.label)).toEqual(["Pipeline", "LLM", "Model", "Dream", "Git"]);
  });

  it.each([
    [{ busy: true }, "busy", "warning"],
    [{ busy: true, setupCompleted: false }, "busy", "warning"],
    [{}, "idle", "success"],
    [{ setupCompleted: false }, "setup", "warning"],
  ] as const)("pipeline %j", (inputs, value, tone) => expect(metric(inputs, "pipeline")).toEqual({ value, tone }));

  const ready = (state: string, provider = "claude-cli") =>
    ({ kind: "ready", result: { provider, state, detail: "", checkedAt: "" } }) as FooterInputs["probe"];

  it.each([
    [{ probe: { kind: "setup" } }, "Claude Code: setup", "warning"],
    [{ probe: { kind: "loading" }, llmMode: "openai-api" }, "OpenAI API: checking", "warning"],
    [{ probe: { kind: "error", error: "command `probe_llm_provider_status` is not available yet" } }, "Claude Code: unavailable", "danger"],
    [{ probe: ready("ready", "direct-api") }, "Claude API: connected", "success"],
    [{ probe: ready("auth-required") }, "Claude Code: auth required", "warning"],
    [{ probe: ready("needs-credentials", "openai-api") }, "OpenAI API: needs key", "warning"],
    [{ probe: ready("not-installed", "codex-cli"), llmMode: "claude-cli" }, "Codex CLI: not installed", "danger"],
    [{ probe: ready("error") }, "Claude Code: unavailable", "danger"],
  ] as const)("LLM %#", (inputs, value, tone) => expect(metric(inputs as Partial<FooterInputs>, "llm")).toEqual({ value, tone }));

  const model = (phase: string, receivedBytes: number, totalBytes: number | null) =>
    ({ model: { modelId: "small", phase, receivedBytes, totalBytes } }) as Partial<FooterInputs>;

  it.each([
    [model("complete", 1, 1), "complete", "success"],
    [model("failed", 0, null), "failed", "danger"],
    [model("verifying", 5, 5), "verifying", "warning"],
    [model("downloading", 333, 1000), "downloading 33%", "warning"],
    [model("downloading", 1500, 1000), "downloading 100%", "warning"],
    [model("downloading", 10, 0), "downloading", "warning"],
    [model("downloading", 10, null), "downloading", "warning"],
  ])("model %#", (inputs, value, tone) => expect(metric(inputs, "model")).toEqual({ value, tone }));

  const failedAt = "2026-01-02T03:04:05Z";
  it.each([
    [{ loadState: "loading", snapshot: null }, "checking"],
    [{ loadState: "error", snapshot: dream }, "unavailable"],
    [{ loadState: "ready", snapshot: { ...dream, running: true } }, "running"],
    [{ loadState: "ready", snapshot: { ...dream, lastRunAt: failedAt, lastResult: { kind: "failed", message: null } } }, `failed: ${time(failedAt)}`],
    [{ loadState: "ready", snapshot: { ...dream, lastRunAt: "garbage", lastResult: { kind: "failed", message: "x" } } }, "failed"],
    [{ loadState: "ready", snapshot: { ...dream, lastRunAt: failedAt, lastResult: { kind: "succeeded", message: null } } }, `last: ${time(failedAt)}`],
    [{ loadState: "ready", snapshot: dream }, "never"],
    [{ loadState: "ready", snapshot: { ...dream, lastResult: { kind: "succeeded", message: null } } }, "unavailable"],
  ] as const)("dream %#", (state, value) => expect(metric({ dream: state as FooterInputs["dream"] }, "dream")).toEqual({ value, tone: null }));

  it.each([
    [{ loadState: "loading", snapshot: null }, "checking", null],
    [{ loadState: "error", snapshot: git }, "unavailable", "warning"],
    [{ loadState: "ready", snapshot: { ...git, enabled: false, lastError: "auth" } }, "off", "warning"],
    [{ loadState: "ready", snapshot: { ...git, running: true } }, "pushing", null],
    [{ loadState: "ready", snapshot: { ...git, lastError: "rejected" } }, "push failed", "warning"],
    [{ loadState: "ready", snapshot: { ...git, lastSuccessAt: failedAt } }, `last pushed: ${time(failedAt)}`, null],
    [{ loadState: "ready", snapshot: git }, "never pushed", null],
  ] as const)("git %#", (state, value, tone) => expect(metric({ gitSync: state as FooterInputs["gitSync"] }, "gitSync")).toEqual({ value, tone }));

  it("writes times as two-digit 24-hour hours and minutes, and nothing for a bad text", () => {
    expect(footerTime("2026-01-02T15:04:05Z", "en-US")).toMatch(/^\d{2}:\d{2}$/);
    expect(footerTime("not a date")).toBeNull();
    expect(footerTime(null)).toBeNull();
  });
});
