import { useCallback, useEffect, useState } from "react";
import type { Locale } from "./i18n/catalog";
import { I18nProvider } from "./i18n/I18nProvider";
import { isInShell } from "./ipc/shell";
import { startupFailure } from "./ipc/shellOperations";
import { loadShellPreferences, saveShellPreferences, type ShellPreferences } from "./ipc/storage";
import { Shell } from "./shell/Shell";
import { StartupFailure } from "./shell/StartupFailure";

// Why the program behind the window could not start, once the shell knows;
// null while it starts and after it started.
function useStartupFailure(): string | null {
  const [failure, setFailure] = useState<string | null>(null);
  useEffect(() => {
    if (!isInShell()) return;
    let alive = true;
    startupFailure().then(
      (reason) => alive && setFailure(reason),
      // A shell that cannot say leaves the screens to report their own errors.
      () => undefined,
    );
    return () => {
      alive = false;
    };
  }, []);
  return failure;
}

// The root of the page: the shell preferences, read once at start and written
// whole after every change, with the locale provider directly inside them. A
// program that could not start shows why in place of every screen.
export function App() {
  const failure = useStartupFailure();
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
      {failure === null ? <Shell preferences={preferences} updatePreferences={updatePreferences} /> : <StartupFailure reason={failure} />}
    </I18nProvider>
  );
}
