import { describe, expect, it, vi } from "vitest";
import { STUB_DEFAULTS } from "../test/stubs";
import { providerPayload, providerValuesFromRecord } from "../settings/providerForm";
import type { SettingsPayload, SettingsRecord } from "../settings/record";
import { canContinue, completeSetup, initialWizard, nextStep, previousStep, resetForm, setupChoice, type WizardState } from "./setupWizard";

const form = { dataDirectory: "/home/u/Documents/quorvellin", llmMode: "claude-cli" as const, locale: "en" as const };

describe("the wizard's steps", () => {
  it("walks forward to the last step and back to the first, clearing the error", () => {
    let state: WizardState = initialWizard(form);
    state = nextStep(nextStep(nextStep(state)));
    expect(state.step).toBe(2);
    state = previousStep(previousStep(previousStep(state)));
    expect(state).toEqual(initialWizard(form));
  });

  it.each([
    ["", false],
    ["   ", false],
    ["/data", true],
  ])("on the storage step a data directory %j can continue: %s", (dataDirectory, ok) => {
    const state: WizardState = { step: 1, form: { ...form, dataDirectory }, error: null };
    expect(canContinue(state)).toBe(ok);
    const next = nextStep(state);
    expect(next.step).toBe(ok ? 2 : 1);
    expect(next.error).toBe(ok ? null : "setup.validation.dataDirectory");
  });

  it("follows the preferences when they change, keeping the step", () => {
    const state: WizardState = { step: 2, form: { ...form, llmMode: "none" }, error: "setup.validation.dataDirectory" };
    expect(resetForm(state, { ...form, locale: "ja" })).toEqual({ step: 2, form: { ...form, locale: "ja" }, error: null });
  });
});

describe("finishing the setup", () => {
  // The outside-the-shell defaults, as a workspace that has been set up before.
  const loaded: SettingsRecord = {
    ...STUB_DEFAULTS,
    llmMode: "codex-cli",
    codexCliExecutablePath: "/opt/codex",
    dataRoot: "/srv/ws",
    coreBudgetTokens: 4000,
    claudeApiKeyConfigured: true,
  };
  const { claudeApiKeyConfigured: _a, openaiApiKeyConfigured: _b, whisperApiKeyConfigured: _c, dupeFilter: _d, autoMerge: _e, ...kept } = loaded;
  const typedKey = (mode: "openai-api") => ({
    ...providerPayload({ ...providerValuesFromRecord(loaded), llmMode: mode, openaiApiKey: " sk-test " }, null),
  });

  it.each([
    [
      "a provider chosen, with a key typed in its form",
      { ...form, llmMode: "openai-api" as const, locale: "ja" as const },
      typedKey("openai-api"),
      { llmMode: "openai-api", locale: "ja", openaiApiKey: "sk-test" },
    ],
    [
      "Do not select keeps the stored provider and sends no key",
      { ...form, llmMode: "none" as const },
      typedKey("openai-api"),
      { llmMode: "codex-cli", locale: "en", openaiApiKey: null },
    ],
    ["a provider chosen without its form", { ...form, llmMode: "claude-cli" as const }, null, { llmMode: "claude-cli", locale: "en", openaiApiKey: null }],
  ])("%s", async (_what, chosen, provider, expected) => {
    const save = vi.fn(async () => {});
    const done = await completeSetup(setupChoice(chosen), provider, async () => loaded, save);
    const sent = (save.mock.calls[0] as unknown as [SettingsPayload])[0];
    expect(sent).toMatchObject({ ...expected, dataRoot: "/srv/ws", claudeApiKey: null, whisperApiKey: null, coreBudgetTokens: 4000 });
    expect(sent).not.toHaveProperty("dupeFilter");
    expect(sent).not.toHaveProperty("autoMerge");
    expect(sent).not.toHaveProperty("claudeApiKeyConfigured");
    expect(Object.keys(sent).sort()).toEqual([...Object.keys(kept), "claudeApiKey", "openaiApiKey", "whisperApiKey"].sort());
    expect(done).toEqual({ dataDirectory: "/srv/ws", llmMode: expected.llmMode, locale: expected.locale });
  });

  it("saves nothing when loading fails", async () => {
    const save = vi.fn(async () => {});
    await expect(completeSetup(setupChoice(form), null, () => Promise.reject(new Error("secure_store.unavailable")), save)).rejects.toThrow(
      "secure_store.unavailable",
    );
    expect(save).not.toHaveBeenCalled();
  });
});
