import { en, type MessageKey } from "./catalog/en";
import { es } from "./catalog/es";
import { ja } from "./catalog/ja";
import { zh } from "./catalog/zh";

export type { MessageKey };

export const LOCALES = ["en", "ja", "es", "zh"] as const;
export type Locale = (typeof LOCALES)[number];
export const DEFAULT_LOCALE: Locale = "en";

// Each locale's name in its own language, as the language pickers show it.
export const LOCALE_NAMES: Record<Locale, string> = { en: "English", ja: "日本語", es: "Español", zh: "中文" };

export type MessageTable = Readonly<Partial<Record<string, string>>>;

export const CATALOG: Readonly<Record<Locale, MessageTable>> = { en, ja, es, zh };

export function isLocale(value: unknown): value is Locale {
  return typeof value === "string" && (LOCALES as readonly string[]).includes(value);
}

// The text of a key in the locale; the English text when that table lacks
// it; the key itself when English lacks it too, so a lookup never fails.
export function lookup(locale: Locale, key: string, catalog: Readonly<Record<Locale, MessageTable>> = CATALOG): string {
  return catalog[locale][key] ?? catalog.en[key] ?? key;
}

export type PlaceholderValues = Readonly<Record<string, string | number>>;

// Replaces each "{{name}}" with its value's text; numbers in plain decimal.
// A placeholder without a value stays as written, so a missing value shows.
export function fill(text: string, values: PlaceholderValues): string {
  return text.replace(/\{\{([A-Za-z]+)\}\}/g, (whole, name: string) => {
    const value = values[name];
    return value === undefined ? whole : String(value);
  });
}

export function placeholders(text: string): string[] {
  return [...text.matchAll(/\{\{([A-Za-z]+)\}\}/g)].map((match) => match[1]).sort();
}
