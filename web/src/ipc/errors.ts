// How a failed call becomes something to show.

// The error text of a rejection: a non-empty string, trimmed; else the
// message of an error object; else the caller's fallback.
export function errorText(error: unknown, fallback: string): string {
  if (typeof error === "string" && error.trim() !== "") return error.trim();
  if (error instanceof Error && error.message.trim() !== "") return error.message.trim();
  if (error !== null && typeof error === "object" && "message" in error) {
    const message = (error as { message: unknown }).message;
    if (typeof message === "string" && message.trim() !== "") return message.trim();
  }
  return fallback;
}

// Backend commands reject with an error code: lowercase letters, digits, "_", "." and "-" only.
export function isErrorCode(text: string): boolean {
  return /^[a-z0-9_.-]+$/.test(text);
}

// Whether the failure says the command does not exist in this backend.
export function isCommandAbsent(error: unknown): boolean {
  return /not found|unknown command|not available/i.test(errorText(error, ""));
}

// The settings clients use their own wording for the same test.
export function isSettingsCommandAbsent(error: unknown): boolean {
  return /not found|unknown command|missing/i.test(errorText(error, ""));
}

// The convention every screen follows to show a failed call: a known code
// shows its translated message, an unknown one the generic message, each
// followed by the code in parentheses; any other text follows the generic
// message unchanged.
export function failureMessage(error: unknown, generic: string, knownCodes: Readonly<Record<string, string>> = {}): string {
  const detail = errorText(error, "");
  if (detail === "") return generic;
  if (isErrorCode(detail)) return `${knownCodes[detail] ?? generic} (${detail})`;
  return `${generic} ${detail}`;
}
