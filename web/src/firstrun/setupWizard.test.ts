import { describe, expect, it, vi } from "vitest";
import {
  canContinue,
  completeSetup,
  initialWizard,
  nextStep,
  previousStep,
  resetForm,
  settingsToSave,
  setupChoice,
  type WizardState,
} from "./setupWizard";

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
  const loaded = {
    llmMode: "codex-cli",
    locale: "en",
    dataRoot: "/srv/ws",
    coreBudgetTokens: 4000,
    claudeApiKeyConfigured: true,
    dupeFilter: { topK: 5 },
    autoMerge: { threshold: 0.9 },
  };

  it.each([
    ["a provider chosen", { ...form, llmMode: "openai-api" as const, locale: "ja" as const }, "openai-api"],
    ["Do not select keeps the stored provider", { ...form, llmMode: "none" as const }, "codex-cli"],
  ])("%s", async (_what, chosen, savedMode) => {
    const save = vi.fn(async () => null);
    const done = await completeSetup(setupChoice(chosen), form.dataDirectory, async () => loaded, save);
    expect(save).toHaveBeenCalledWith({
      llmMode: savedMode,
      locale: chosen.locale,
      dataRoot: "/srv/ws",
      coreBudgetTokens: 4000,
      claudeApiKeyConfigured: true,
      claudeApiKey: null,
      openaiApiKey: null,
      whisperApiKey: null,
    });
    expect(done).toEqual({ dataDirectory: "/srv/ws", llmMode: savedMode, locale: chosen.locale });
  });

  it("never sends the wizard's own data directory and fails without saving on a bad load", async () => {
    expect(settingsToSave({ ...loaded, dataRoot: null }, { dataDirectory: "/elsewhere", locale: "en" }).dataRoot).toBeNull();
    const save = vi.fn();
    await expect(completeSetup(setupChoice(form), "/x", async () => "nope", save)).rejects.toThrow("invalid payload");
    expect(save).not.toHaveBeenCalled();
  });
});
