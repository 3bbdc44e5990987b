import type { MessageKey } from "../i18n/catalog";
import type { Translate } from "../i18n/I18nProvider";
import type { DreamStatus, GitSyncStatus, ProviderProbe, WhisperModelProgress } from "../ipc/records";
import type { LlmMode } from "../ipc/storage";

export type Tone = "success" | "warning" | "danger" | null;

export interface FooterMetric {
  id: "pipeline" | "llm" | "model" | "dream" | "gitSync";
  label: string;
  value: string;
  tone: Tone;
}

export interface Polled<T> {
  loadState: "loading" | "ready" | "error";
  snapshot: T | null;
}

export type ProbeState = { kind: "setup" } | { kind: "loading" } | { kind: "error"; error: string } | { kind: "ready"; result: ProviderProbe };

export interface FooterInputs {
  setupCompleted: boolean;
  busy: boolean;
  llmMode: LlmMode;
  probe: ProbeState;
  model: WhisperModelProgress | null;
  dream: Polled<DreamStatus>;
  gitSync: Polled<GitSyncStatus>;
}

const PROVIDER_LABELS: Record<LlmMode, MessageKey> = {
  "claude-cli": "screen.settings.provider.option.claudeCli.label",
  "direct-api": "screen.settings.provider.option.claudeApi.label",
  "codex-cli": "screen.settings.provider.option.codexCli.label",
  "openai-api": "screen.settings.provider.option.openAiApi.label",
};

// Two-digit hours and minutes on a 24-hour clock in the system's own locale;
// nothing for a text that does not read as a date.
export function footerTime(value: string | null, locale?: string): string | null {
  if (value === null) return null;
  const time = new Date(value);
  if (Number.isNaN(time.getTime())) return null;
  return new Intl.DateTimeFormat(locale, { hour: "2-digit", minute: "2-digit", hourCycle: "h23" }).format(time);
}

function llmWord(probe: ProbeState): { key: MessageKey; tone: Tone } {
  switch (probe.kind) {
    case "setup":
      return { key: "footer.llm.setup", tone: "warning" };
    case "loading":
      return { key: "footer.llm.checking", tone: "warning" };
    case "error":
      return { key: "footer.llm.unavailable", tone: "danger" };
    case "ready":
      switch (probe.result.state) {
        case "ready":
          return { key: "footer.llm.connected", tone: "success" };
        case "auth-required":
          return { key: "footer.llm.authRequired", tone: "warning" };
        case "needs-credentials":
          return { key: "footer.llm.needsKey", tone: "warning" };
        case "not-installed":
          return { key: "footer.llm.notInstalled", tone: "danger" };
        default:
          return { key: "footer.llm.unavailable", tone: "danger" };
      }
  }
}

function modelValue(t: Translate, model: WhisperModelProgress): { value: string; tone: Tone } {
  switch (model.phase) {
    case "complete":
      return { value: t("footer.model.complete"), tone: "success" };
    case "failed":
      return { value: t("footer.model.failed"), tone: "danger" };
    case "verifying":
      return { value: t("footer.model.verifying"), tone: "warning" };
    default: {
      const word = t("footer.model.downloading");
      if (model.totalBytes === null || model.totalBytes <= 0) return { value: word, tone: "warning" };
      const percent = Math.min(100, Math.max(0, Math.round((model.receivedBytes / model.totalBytes) * 100)));
      return { value: `${word} ${percent}%`, tone: "warning" };
    }
  }
}

function dreamValue(t: Translate, dream: Polled<DreamStatus>, timeLocale?: string): string {
  if (dream.loadState === "loading") return t("footer.dream.loading");
  const status = dream.snapshot;
  if (dream.loadState === "error" || status === null) return t("footer.dream.unavailable");
  if (status.running) return t("footer.dream.running");
  const time = footerTime(status.lastRunAt, timeLocale);
  if (status.lastResult?.kind === "failed") return time === null ? t("footer.dream.failed") : `${t("footer.dream.failed")}: ${time}`;
  if (time !== null) return `${t("footer.dream.lastRun")}: ${time}`;
  if (status.lastResult === null) return t("footer.dream.never");
  return t("footer.dream.unavailable");
}

function gitSyncMetric(t: Translate, git: Polled<GitSyncStatus>, timeLocale?: string): { value: string; tone: Tone } {
  const status = git.snapshot;
  const tone: Tone = git.loadState === "error" || (status !== null && status.lastError !== null) ? "warning" : null;
  if (git.loadState === "loading") return { value: t("footer.gitSync.loading"), tone };
  if (git.loadState === "error" || status === null) return { value: t("footer.gitSync.unavailable"), tone };
  if (!status.enabled) return { value: t("footer.gitSync.off"), tone };
  if (status.running) return { value: t("footer.gitSync.running"), tone };
  if (status.lastError !== null) return { value: t("footer.gitSync.failed"), tone };
  const time = footerTime(status.lastSuccessAt, timeLocale);
  if (time !== null) return { value: `${t("footer.gitSync.lastPushed")}: ${time}`, tone };
  return { value: t("footer.gitSync.never"), tone };
}

// The footer's metrics in their order; the model metric only while a speech
// model download is being reported.
export function footerMetrics(t: Translate, inputs: FooterInputs, timeLocale?: string): FooterMetric[] {
  const pipeline: FooterMetric = inputs.busy
    ? { id: "pipeline", label: t("footer.pipeline"), value: t("footer.pipeline.busy"), tone: "warning" }
    : inputs.setupCompleted
      ? { id: "pipeline", label: t("footer.pipeline"), value: t("footer.pipeline.idle"), tone: "success" }
      : { id: "pipeline", label: t("footer.pipeline"), value: t("footer.pipeline.setup"), tone: "warning" };
  const provider = inputs.probe.kind === "ready" ? inputs.probe.result.provider : inputs.llmMode;
  const word = llmWord(inputs.probe);
  const metrics: FooterMetric[] = [pipeline, { id: "llm", label: t("footer.llm"), value: `${t(PROVIDER_LABELS[provider])}: ${t(word.key)}`, tone: word.tone }];
  if (inputs.model !== null) metrics.push({ id: "model", label: t("footer.model"), ...modelValue(t, inputs.model) });
  metrics.push({ id: "dream", label: t("footer.dream"), value: dreamValue(t, inputs.dream, timeLocale), tone: null });
  metrics.push({ id: "gitSync", label: t("footer.gitSync"), ...gitSyncMetric(t, inputs.gitSync, timeLocale) });
  return metrics;
}
