import { describe, expect, it } from "vitest";
import { CATALOG, fill, LOCALES, lookup, placeholders } from "./catalog";

describe("message catalogue", () => {
  const englishKeys = Object.keys(CATALOG.en).sort();

  it.each(LOCALES)("%s holds exactly the English keys", (locale) => {
    expect(Object.keys(CATALOG[locale]).sort()).toEqual(englishKeys);
  });

  it.each(LOCALES)("%s has no empty text and keeps each key's placeholders", (locale) => {
    for (const key of englishKeys) {
      const text = CATALOG[locale][key] ?? "";
      expect(text.trim(), `${locale} ${key}`).not.toBe("");
      expect(placeholders(text), `${locale} ${key}`).toEqual(placeholders(CATALOG.en[key]!));
      expect(new Set(placeholders(text)).size, `${locale} ${key} repeats a placeholder`).toBe(placeholders(text).length);
    }
  });

  it("keys are dotted lowercase segments with camel case inside", () => {
    for (const key of englishKeys) expect(key).toMatch(/^[a-z][a-zA-Z0-9]*(\.[a-z][a-zA-Z0-9]*){1,}$/);
  });
});

describe("lookup", () => {
  const catalog = { en: { only: "English only", both: "both" }, ja: {}, es: { both: "ambos" }, zh: {} };

  it.each([
    ["es", "both", "ambos"],
    ["es", "only", "English only"],
    ["es", "unknown.key", "unknown.key"],
    ["ja", "both", "both"],
  ] as const)("%s %s gives %s", (locale, key, text) => {
    expect(lookup(locale, key, catalog)).toBe(text);
  });

  it("fills placeholders after the lookup, numbers in plain decimal", () => {
    expect(fill("{{count}} file(s) into {{folder}}", { count: 1200, folder: "notes/" })).toBe("1200 file(s) into notes/");
    expect(fill("{{count}} left", {})).toBe("{{count}} left");
  });
});
