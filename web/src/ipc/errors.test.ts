import { describe, expect, it } from "vitest";
import { errorText, failureMessage, isCommandAbsent, isErrorCode, isSettingsCommandAbsent } from "./errors";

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
