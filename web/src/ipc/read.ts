// Field-by-field readers for replies and event payloads. Every field is looked
// up by its camel-case key and then by its snake-case twin; a reader answers
// `undefined` when the value is absent or of the wrong kind, and the caller
// turns that into its own fixed error text.

export type Fields = Readonly<Record<string, unknown>>;

export function asRecord(value: unknown): Fields | undefined {
  return value !== null && typeof value === "object" && !Array.isArray(value) ? (value as Fields) : undefined;
}

export function snakeCase(key: string): string {
  return key.replace(/[A-Z]/g, (letter) => `_${letter.toLowerCase()}`);
}

// The value under the key or its snake-case twin; `undefined` when neither is there.
export function field(record: Fields, key: string): unknown {
  if (Object.hasOwn(record, key)) return record[key];
  const twin = snakeCase(key);
  return twin !== key && Object.hasOwn(record, twin) ? record[twin] : undefined;
}

export function hasField(record: Fields, key: string): boolean {
  return Object.hasOwn(record, key) || Object.hasOwn(record, snakeCase(key));
}

export function nonEmptyText(value: unknown): string | undefined {
  return typeof value === "string" && value.trim() !== "" ? value : undefined;
}

export function text(value: unknown): string | undefined {
  return typeof value === "string" ? value : undefined;
}

export function bool(value: unknown): boolean | undefined {
  return typeof value === "boolean" ? value : undefined;
}

export function finiteNumber(value: unknown): number | undefined {
  return typeof value === "number" && Number.isFinite(value) ? value : undefined;
}

export function oneOf<T extends string>(value: unknown, allowed: readonly T[]): T | undefined {
  return typeof value === "string" && (allowed as readonly string[]).includes(value) ? (value as T) : undefined;
}

export function nonEmptyTextList(value: unknown): string[] | undefined {
  if (!Array.isArray(value)) return undefined;
  return value.every((item) => nonEmptyText(item) !== undefined) ? (value as string[]) : undefined;
}

// A field that must be present and may be null: `null` for null, the read
// value otherwise, `undefined` when absent or unreadable.
export function nullable<T>(record: Fields, key: string, read: (value: unknown) => T | undefined): T | null | undefined {
  if (!hasField(record, key)) return undefined;
  const value = field(record, key);
  return value === null ? null : read(value);
}

export class InvalidPayloadError extends Error {}
