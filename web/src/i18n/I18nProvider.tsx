import { createContext, useCallback, useContext, useEffect, useMemo, type ReactNode } from "react";
import { fill, lookup, type Locale, type MessageKey, type PlaceholderValues } from "./catalog";

export type Translate = (key: MessageKey, values?: PlaceholderValues) => string;

export interface I18nValue {
  locale: Locale;
  setLocale: (locale: Locale) => void;
  t: Translate;
}

const I18nContext = createContext<I18nValue | null>(null);

// The locale lives in the shell preferences; the provider only reads it and
// writes changes back there, so a change re-renders every text at once.
export function I18nProvider({ locale, onLocaleChange, children }: { locale: Locale; onLocaleChange: (locale: Locale) => void; children: ReactNode }) {
  const t = useCallback<Translate>(
    (key, values) => {
      const text = lookup(locale, key);
      return values === undefined ? text : fill(text, values);
    },
    [locale],
  );
  const value = useMemo(() => ({ locale, setLocale: onLocaleChange, t }), [locale, onLocaleChange, t]);
  // The document's language follows, for assistive technology, fonts and hyphenation.
  useEffect(() => {
    document.documentElement.lang = locale;
  }, [locale]);
  return <I18nContext.Provider value={value}>{children}</I18nContext.Provider>;
}

export function useI18n(): I18nValue {
  const value = useContext(I18nContext);
  if (value === null) throw new Error("useI18n must be used inside I18nProvider");
  return value;
}
