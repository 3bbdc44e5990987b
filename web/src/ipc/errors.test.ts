import { describe, expect, it } from "vitest";
import { errorText, failureMessage, isCommandAbsent, isErrorCode, isSettingsCommandAbsent, knownFailureText } from "./errors";
import { fill, lookup } from "../i18n/catalog";

describe("failed calls", () => {
  it.each([
    [" provider.unavailable ", "provider.unavailable"],
    [new Error(" Command x not found "), "Command x not found"],
    [{ message: "plain object" }, "plain object"],
    ["   ", "fallback"],
    [null, "fallback"],
  ])("error text of %j is %j", (error, text) => expect(errorText(error, "fallback")).toBe(text));

  it.each([
    ["provider.unavailable", true],
    ["validation.import.not_text", true],
    ["infrastructure-unexpected.2", true],
    ["Provider.unavailable", false],
    ["provider unavailable", false],
  ])("%s is an error code: %s", (text, code) => expect(isErrorCode(text)).toBe(code));

  it("shows a code after its message, any other text after the generic message", () => {
    const known = { "provider.unavailable": "The provider cannot be reached." };
    expect(failureMessage("provider.unavailable", "Saving failed.", known)).toBe("The provider cannot be reached. (provider.unavailable)");
    expect(failureMessage("infrastructure.unexpected", "Saving failed.", known)).toBe("Saving failed. (infrastructure.unexpected)");
    expect(failureMessage("Disk Full on /home", "Saving failed.", known)).toBe("Saving failed. Disk Full on /home");
    expect(failureMessage(undefined, "Saving failed.")).toBe("Saving failed.");
  });

  it.each([
    ["Command x not found", true, true],
    ["command `dream_status` is not available yet", true, false],
    ["Unknown command", true, true],
    ["command load_settings_fast missing", false, true],
    ["infrastructure.unexpected", false, false],
  ])("%s: absent %s, absent for settings %s", (text, absent, settingsAbsent) => {
    expect(isCommandAbsent(text)).toBe(absent);
    expect(isSettingsCommandAbsent(text)).toBe(settingsAbsent);
  });
});

describe("a known failure code's words", () => {
  const known = { "provider.rate_limited": "toast.dialogueError.provider.rateLimited", "provider.overloaded": "toast.dialogueError.provider.overloaded" };
  const english = (key: string, values?: Readonly<Record<string, string | number>>) => fill(lookup("en", key), values ?? {});
  it.each([
    ["provider.rate_limited", "The model service is limiting requests. Wait a moment, then try again. (provider.rate_limited)"],
    ["provider.rate_limited.wait_20s", "The model service is limiting requests and asked to wait 20 s before the next try. (provider.rate_limited)"],
    ["  provider.rate_limited.wait_119s ", "The model service is limiting requests and asked to wait 119 s before the next try. (provider.rate_limited)"],
    // Past two minutes the wait is said in whole minutes, rounded up.
    ["provider.rate_limited.wait_121s", "The model service is limiting requests and asked to wait about 3 min before the next try. (provider.rate_limited)"],
    ["provider.rate_limited.wait_3600s", "The model service is limiting requests and asked to wait about 60 min before the next try. (provider.rate_limited)"],
    // Only a rate limit carries a wait; anything else of that shape is a code of its own.
    ["provider.overloaded.wait_20s", null],
    ["provider.rate_limited.wait_0s", null],
    ["provider.rate_limited.wait_20", null],
    ["provider.overloaded", "The model service is overloaded. Try again in a few minutes. (provider.overloaded)"],
    ["provider.request_failed", null],
  ] as const)("%j", (detail, text) => {
    expect(knownFailureText(detail, known, english)).toBe(text);
  });

  it("says the wait in every locale", () => {
    for (const locale of ["en", "ja", "es", "zh"] as const) {
      const text = knownFailureText("provider.rate_limited.wait_45s", known, (key, values) => fill(lookup(locale, key), values ?? {}));
      expect(text).toContain("45");
      expect(text).not.toBe(knownFailureText("provider.rate_limited", known, (key) => lookup(locale, key)));
    }
  });
});
