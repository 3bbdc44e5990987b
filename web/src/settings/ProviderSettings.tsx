import { useEffect, useRef, useState, type ReactNode } from "react";
import { useI18n } from "../i18n/I18nProvider";
import type { MessageKey } from "../i18n/catalog";
import { errorText } from "../ipc/errors";
import type { ProviderProbe } from "../ipc/records";
import { shellOperations } from "../ipc";
import type { LlmMode } from "../ipc/storage";
import { listModelOptions, probeProvider } from "./gateway";
import {
  changeProvider,
  chooseModel,
  effortKey,
  effortOffered,
  FALLBACK_OPTIONS,
  keyBadge,
  modelKey,
  probeArgs,
  PROVIDERS,
  providerSpec,
  shownModelValue,
  type ModelOptions,
  type ProviderErrors,
  type ProviderFormValues,
} from "./providerForm";
import { MODEL_USES, type KeyFlags, type ModelUse } from "./record";
import { Badge, Field, FieldError, type Tone } from "./parts";
import "./settings.css";

// How long the form must rest before the provider is probed again.
export const PROBE_SETTLE_MS = 500;

type ProbeState = { kind: "loading" } | { kind: "ready"; probe: ProviderProbe } | { kind: "error"; message: string };
type OptionsState = { kind: "loading" } | { kind: "ready"; options: ModelOptions } | { kind: "error"; message: string };

export interface ProviderSettingsProps {
  values: ProviderFormValues;
  onChange(next: ProviderFormValues): void;
  // The stored key flags; a change (a save, the secret status arriving) probes again.
  flags: KeyFlags;
  // Bumped by the owner whenever the stored settings change.
  storedRevision: number;
  errors: ProviderErrors;
  // The loaded options of the current provider, or null while none are loaded.
  onOptionsChange?(options: ModelOptions | null): void;
  disabled?: boolean;
  children?: ReactNode;
}

const USE_TEXTS: Record<ModelUse, { group: MessageKey; model: MessageKey; effort: MessageKey }> = {
  conversation: {
    group: "screen.settings.profile.conversation.label",
    model: "screen.settings.model.conversation.label",
    effort: "screen.settings.effort.conversation.label",
  },
  background: {
    group: "screen.settings.profile.background.label",
    model: "screen.settings.model.background.label",
    effort: "screen.settings.effort.background.label",
  },
  webSummary: {
    group: "screen.settings.profile.webSummary.label",
    model: "screen.settings.model.webSummary.label",
    effort: "screen.settings.effort.webSummary.label",
  },
};

// Each state's badge and the sentence that says what it means for the user;
// the backend's own detail (a version, a path) follows on a line of its own.
const STATE_TEXTS: Record<ProviderProbe["state"], { label: MessageKey; explain: MessageKey; tone: Tone }> = {
  ready: { label: "screen.settings.connection.state.ready", explain: "screen.settings.connection.explain.ready", tone: "success" },
  "auth-required": {
    label: "screen.settings.connection.state.authRequired",
    explain: "screen.settings.connection.explain.authRequired",
    tone: "warning",
  },
  "needs-credentials": {
    label: "screen.settings.connection.state.needsCredentials",
    explain: "screen.settings.connection.explain.needsCredentials",
    tone: "warning",
  },
  "not-installed": {
    label: "screen.settings.connection.state.notInstalled",
    explain: "screen.settings.connection.explain.notInstalled",
    tone: "warning",
  },
  error: { label: "screen.settings.connection.state.error", explain: "screen.settings.connection.explain.error", tone: "error" },
};

function docsLabels(mode: LlmMode): { model: MessageKey; effort: MessageKey } {
  if (mode === "openai-api") return { model: "screen.settings.docs.openai.model", effort: "screen.settings.docs.openai.reasoning" };
  if (mode === "codex-cli") return { model: "screen.settings.docs.codex.model", effort: "screen.settings.docs.codex.effort" };
  return { model: "screen.settings.docs.claude.model", effort: "screen.settings.docs.claude.effort" };
}

function DocsLink({ url, label }: { url: string | null; label: string }) {
  if (url === null) return null;
  return (
    <button type="button" className="link-button settings-link" onClick={() => void shellOperations.openUrl(url).catch(() => undefined)}>
      {label}
    </button>
  );
}

// The provider probe: on display, on "Recheck", when the stored settings
// change at once, and PROBE_SETTLE_MS after the last form change (never once
// per keystroke). Only the latest request's reply is shown.
function useProviderProbe(values: ProviderFormValues, storedKey: string, recheck: number): ProbeState {
  const [state, setState] = useState<ProbeState>({ kind: "loading" });
  const latest = useRef(0);
  // Any change of the form probes again (the provider may read more than the
  // paths), with the arguments of the latest form.
  const formKey = JSON.stringify(values);
  const argsRef = useRef(probeArgs(values));
  // eslint-disable-next-line react-hooks/refs -- keeps the latest value for callbacks and effects that outlive this render
  argsRef.current = probeArgs(values);
  const immediateKey = `${storedKey}|${recheck}`;
  const lastImmediate = useRef<string | null>(null);
  useEffect(() => {
    const immediate = lastImmediate.current !== immediateKey;
    lastImmediate.current = immediateKey;
    const run = () => {
      const request = ++latest.current;
      setState({ kind: "loading" });
      probeProvider(argsRef.current).then(
        (probe) => request === latest.current && setState({ kind: "ready", probe }),
        (error: unknown) => request === latest.current && setState({ kind: "error", message: errorText(error, "") }),
      );
    };
    if (immediate) {
      run();
      return undefined;
    }
    const timer = setTimeout(run, PROBE_SETTLE_MS);
    return () => clearTimeout(timer);
  }, [formKey, immediateKey]);
  return state;
}

function useModelOptions(mode: LlmMode): OptionsState {
  const [state, setState] = useState<OptionsState>({ kind: "loading" });
  useEffect(() => {
    let current = true;
    // eslint-disable-next-line react-hooks/set-state-in-effect -- shows the loading state as soon as the input changes; the answer lands later
    setState({ kind: "loading" });
    listModelOptions(mode).then(
      (options) => current && setState({ kind: "ready", options }),
      (error: unknown) => current && setState({ kind: "error", message: errorText(error, "") }),
    );
    return () => {
      current = false;
    };
  }, [mode]);
  return state;
}

type CliKeys = { mode: string; path: string; placeholder: string };

interface CliFieldsProps {
  cli: CliKeys;
  values: ProviderFormValues;
  errors: ProviderSettingsProps["errors"];
  disabled: boolean;
  patch(changes: Partial<ProviderFormValues>): void;
}

// Where the command-line provider's program is: found on its own, or a path.
function CliExecutableFields({ cli, values, errors, disabled, patch }: CliFieldsProps) {
  const { t } = useI18n();
  return (
    <fieldset className="settings-group">
      <legend className="settings-group__title">
        {t("screen.settings.cliExecutable.label")}{" "}
        <Badge tone={values[cli.mode as "codexCliExecutableMode"] === "custom" ? "success" : "muted"}>
          {t(
            values[cli.mode as "codexCliExecutableMode"] === "custom"
              ? "screen.settings.cliExecutable.badge.custom"
              : "screen.settings.cliExecutable.badge.auto",
          )}
        </Badge>
      </legend>
      <Field label={t("screen.settings.cliExecutable.modeLabel")} htmlFor="settings-cli-mode">
        <select
          id="settings-cli-mode"
          className="field"
          value={values[cli.mode as "codexCliExecutableMode"]}
          disabled={disabled}
          onChange={(event) => patch({ [cli.mode]: event.target.value })}
        >
          <option value="auto">{t("screen.settings.cliExecutable.mode.auto")}</option>
          <option value="custom">{t("screen.settings.cliExecutable.mode.custom")}</option>
        </select>
      </Field>
      {values[cli.mode as "codexCliExecutableMode"] === "custom" && (
        <Field label={t("screen.settings.cliExecutable.pathLabel")} htmlFor="settings-cli-path">
          <input
            id="settings-cli-path"
            className="field"
            value={values[cli.path as "codexCliExecutablePath"]}
            placeholder={t(cli.placeholder as MessageKey)}
            spellCheck={false}
            autoComplete="off"
            disabled={disabled}
            onChange={(event) => patch({ [cli.path]: event.target.value })}
          />
          <FieldError error={errors[cli.path as "codexCliExecutablePath"]} />
        </Field>
      )}
      <p className="settings-hint">
        {t(
          values[cli.mode as "codexCliExecutableMode"] === "custom"
            ? "screen.settings.cliExecutable.message.custom"
            : "screen.settings.cliExecutable.message.auto",
        )}
      </p>
    </fieldset>
  );
}

export function ProviderSettings({ values, onChange, flags, storedRevision, errors, onOptionsChange, disabled = false, children }: ProviderSettingsProps) {
  const { t } = useI18n();
  const [recheck, setRecheck] = useState(0);
  const storedKey = `${storedRevision}|${flags.claudeApiKeyConfigured}|${flags.openaiApiKeyConfigured}|${flags.whisperApiKeyConfigured}`;
  const probe = useProviderProbe(values, storedKey, recheck);
  const optionsState = useModelOptions(values.llmMode);
  const loaded = optionsState.kind === "ready" ? optionsState.options : null;
  const options = loaded ?? FALLBACK_OPTIONS;
  const onOptionsChangeRef = useRef(onOptionsChange);
  // eslint-disable-next-line react-hooks/refs -- keeps the latest value for callbacks and effects that outlive this render
  onOptionsChangeRef.current = onOptionsChange;
  useEffect(() => onOptionsChangeRef.current?.(loaded), [loaded]);

  const patch = (changes: Partial<ProviderFormValues>) => onChange({ ...values, ...changes });
  const spec = providerSpec(values.llmMode);
  const docs = docsLabels(values.llmMode);

  const probeBadge: { label: string; tone: Tone; message: string; detail: string } =
    probe.kind === "loading"
      ? { label: t("screen.settings.connection.loading"), tone: "muted", message: t("screen.settings.connection.loadingBody"), detail: "" }
      : probe.kind === "error"
        ? { label: t("screen.settings.connection.error"), tone: "error", message: probe.message, detail: "" }
        : {
            label: t(STATE_TEXTS[probe.probe.state].label),
            tone: STATE_TEXTS[probe.probe.state].tone,
            message: t(STATE_TEXTS[probe.probe.state].explain),
            detail: probe.probe.detail.trim(),
          };

  const cli =
    values.llmMode === "claude-cli"
      ? { mode: "claudeCodeCliExecutableMode", path: "claudeCodeCliExecutablePath", placeholder: "screen.settings.cliExecutable.placeholder.claude" }
      : values.llmMode === "codex-cli"
        ? { mode: "codexCliExecutableMode", path: "codexCliExecutablePath", placeholder: "screen.settings.cliExecutable.placeholder.codex" }
        : null;

  return (
    <div className="settings-provider" data-settings-provider>
      <Field label={t("screen.settings.provider.label")} htmlFor="settings-llm-mode">
        <select
          id="settings-llm-mode"
          className="field"
          value={values.llmMode}
          disabled={disabled}
          onChange={(event) => onChange(changeProvider(values, event.target.value as LlmMode, loaded))}
        >
          {PROVIDERS.map((provider) => (
            <option key={provider.mode} value={provider.mode}>
              {t(provider.label)}
            </option>
          ))}
        </select>
      </Field>

      <div className="settings-row" data-provider-status={probe.kind === "ready" ? probe.probe.state : probe.kind}>
        <span className="settings-row__label">{t("screen.settings.connection.label")}</span>
        <Badge tone={probeBadge.tone} dot>
          {probeBadge.label}
        </Badge>
        <button type="button" className="button" onClick={() => setRecheck((n) => n + 1)}>
          {t("screen.settings.connection.retry")}
        </button>
        {probeBadge.message !== "" && <p className="settings-row__message settings-row__message--full">{probeBadge.message}</p>}
        {probeBadge.detail !== "" && (
          <p className="settings-row__message settings-row__message--full settings-row__detail" data-provider-detail>
            {probeBadge.detail}
          </p>
        )}
      </div>

      {cli !== null && <CliExecutableFields cli={cli} values={values} errors={errors} disabled={disabled} patch={patch} />}

      {MODEL_USES.map((use) => {
        const selection = values[modelKey(use)];
        const shown = shownModelValue(selection, options);
        const effort = values[effortKey(use)];
        const effortChoices = options.supportsEffortOverride ? options.effortOptions : [];
        const texts = USE_TEXTS[use];
        const modelMessage =
          optionsState.kind === "loading" ? t("screen.settings.model.loading") : optionsState.kind === "error" ? t("screen.settings.model.fallback") : null;
        const effortMessage =
          optionsState.kind === "loading"
            ? t("screen.settings.effort.loading")
            : optionsState.kind === "error"
              ? t("screen.settings.effort.fallback")
              : effortChoices.length === 0
                ? t("screen.settings.effort.providerDefaultOnly")
                : null;
        return (
          <fieldset key={use} className="settings-group" data-model-use={use}>
            <legend className="settings-group__title">{t(texts.group)}</legend>
            <Field label={t("screen.settings.model.label")} htmlFor={`settings-model-${use}`}>
              <div className="settings-inline">
                <select
                  id={`settings-model-${use}`}
                  aria-label={t(texts.model)}
                  className="field"
                  value={shown}
                  disabled={disabled}
                  onChange={(event) => patch({ [modelKey(use)]: chooseModel(event.target.value, selection) })}
                >
                  <option value="default">{t("screen.settings.model.option.providerDefault")}</option>
                  {options.models.map((model) => (
                    <option key={model.modelId} value={model.modelId}>
                      {model.label}
                    </option>
                  ))}
                  {(options.supportsCustom || shown === "custom") && <option value="custom">{t("screen.settings.model.option.custom")}</option>}
                </select>
                <DocsLink url={options.officialModelDocsUrl} label={t(docs.model)} />
              </div>
              {shown === "custom" && selection.kind === "custom" && (
                <input
                  className="field"
                  aria-label={`${t("screen.settings.model.customInputPrefix")} ${t(texts.model)}`}
                  value={selection.modelId}
                  placeholder={t("screen.settings.model.customPlaceholder")}
                  maxLength={129}
                  spellCheck={false}
                  disabled={disabled}
                  onChange={(event) => patch({ [modelKey(use)]: { kind: "custom", modelId: event.target.value, origin: "custom" } })}
                />
              )}
              <FieldError error={errors[modelKey(use)]} />
              {modelMessage !== null && <p className="settings-hint">{modelMessage}</p>}
            </Field>
            <Field label={t("screen.settings.effort.label")} htmlFor={`settings-effort-${use}`}>
              <div className="settings-inline">
                <select
                  id={`settings-effort-${use}`}
                  aria-label={t(texts.effort)}
                  className="field"
                  value={effortOffered(effort, loaded) && effort.kind === "custom" ? effort.effort : "default"}
                  disabled={disabled || effortChoices.length === 0}
                  onChange={(event) =>
                    patch({
                      [effortKey(use)]: event.target.value === "default" ? { kind: "providerDefault" } : { kind: "custom", effort: event.target.value },
                    })
                  }
                >
                  <option value="default">{t("screen.settings.model.option.providerDefault")}</option>
                  {effortChoices.map((option) => (
                    <option key={option.effort} value={option.effort}>
                      {option.label}
                    </option>
                  ))}
                </select>
                <DocsLink url={options.officialEffortDocsUrl} label={t(docs.effort)} />
              </div>
              {effortMessage !== null && <p className="settings-hint">{effortMessage}</p>}
            </Field>
          </fieldset>
        );
      })}

      {spec.keyField !== null && (
        <SecretKeyRow
          id={`settings-${spec.keyField}`}
          label={t(spec.keyField === "claudeApiKey" ? "screen.settings.claudeApiKey.label" : "screen.settings.openaiApiKey.label")}
          input={spec.keyField === "claudeApiKey" ? values.claudeApiKey : values.openaiApiKey}
          clear={spec.keyField === "claudeApiKey" ? values.clearClaudeApiKey : values.clearOpenaiApiKey}
          configured={spec.keyField === "claudeApiKey" ? flags.claudeApiKeyConfigured : flags.openaiApiKeyConfigured}
          error={errors[spec.keyField]}
          disabled={disabled}
          onChange={(input, clear) =>
            patch(spec.keyField === "claudeApiKey" ? { claudeApiKey: input, clearClaudeApiKey: clear } : { openaiApiKey: input, clearOpenaiApiKey: clear })
          }
        />
      )}
      {children}
    </div>
  );
}

const KEY_BADGES = {
  pending: { label: "screen.settings.secret.pendingShort", tone: "warning" },
  clearing: { label: "screen.settings.secret.clearingShort", tone: "error" },
  configured: { label: "screen.settings.secret.configuredShort", tone: "success" },
  missing: { label: "screen.settings.secret.missingShort", tone: "muted" },
} as const satisfies Record<string, { label: MessageKey; tone: Tone }>;

// A key input with its state badge and, for a stored key, the clear toggle.
// Typing drops a pending clear.
export function SecretKeyRow({
  id,
  label,
  input,
  clear,
  configured,
  error,
  disabled,
  onChange,
}: {
  id: string;
  label: string;
  input: string;
  clear: boolean;
  configured: boolean;
  error?: MessageKey;
  disabled?: boolean;
  onChange(input: string, clear: boolean): void;
}) {
  const { t } = useI18n();
  const badge = KEY_BADGES[keyBadge(input, clear, configured)];
  return (
    <Field label={label} htmlFor={id}>
      <div className="settings-inline">
        <input
          id={id}
          type="password"
          className="field"
          autoComplete="off"
          spellCheck={false}
          placeholder={t("screen.settings.secret.placeholder")}
          value={input}
          disabled={disabled}
          onChange={(event) => onChange(event.target.value, false)}
        />
        <Badge tone={badge.tone} data-key-badge={id}>
          {t(badge.label)}
        </Badge>
        {configured && (
          <button
            type="button"
            className="button"
            aria-label={`${t(clear ? "screen.settings.secret.keep" : "screen.settings.secret.clear")} ${label}`}
            disabled={disabled}
            onClick={() => onChange("", !clear)}
          >
            {t(clear ? "screen.settings.secret.keep" : "screen.settings.secret.clear")}
          </button>
        )}
      </div>
      <FieldError error={error} />
    </Field>
  );
}
