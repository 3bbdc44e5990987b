import { useCallback, useState } from "react";
import type { Locale } from "./i18n/catalog";
import { I18nProvider } from "./i18n/I18nProvider";
import { loadShellPreferences, saveShellPreferences, type ShellPreferences } from "./ipc/storage";
import { Shell } from "./shell/Shell";

// The root of the page: the shell preferences, read once at start and written
// whole after every change, with the locale provider directly inside them.
export function App() {
  const [preferences, setPreferences] = useState<ShellPreferences>(loadShellPreferences);
  const updatePreferences = useCallback((change: Partial<ShellPreferences>) => {
    setPreferences((current) => {
      const next = { ...current, ...change };
      if ((Object.keys(change) as (keyof ShellPreferences)[]).every((key) => current[key] === next[key])) return current;
      saveShellPreferences(next);
      return next;
    });
  }, []);
  const setLocale = useCallback((locale: Locale) => updatePreferences({ locale }), [updatePreferences]);
  return (
    <I18nProvider locale={preferences.locale} onLocaleChange={setLocale}>
      <Shell preferences={preferences} updatePreferences={updatePreferences} />
    </I18nProvider>
  );
}
