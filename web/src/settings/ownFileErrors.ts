import type { Translate } from "../i18n/I18nProvider";

// The program's own files that can grow past what it reads: their codes name
// the file, and the screen says which one to mend and how.
const OWN_FILE_ERRORS = {
  "filesystem.settings_too_large": "screen.settings.error.settingsTooLarge",
  "filesystem.registry_too_large": "screen.settings.error.registryTooLarge",
} as const;

export function ownFileErrorText(text: string, t: Translate): string {
  return Object.hasOwn(OWN_FILE_ERRORS, text) ? t(OWN_FILE_ERRORS[text as keyof typeof OWN_FILE_ERRORS]) : text;
}
