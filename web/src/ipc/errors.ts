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

// A rate limit's code may carry the wait the service asked for, in whole
// seconds: "provider.rate_limited.wait_20s". The code without the wait, and
// the wait; null for a code that names none.
export function splitServiceWait(code: string): { code: string; waitSeconds: number | null } {
  const named = /^(provider\.rate_limited)\.wait_([1-9]\d{0,8})s$/.exec(code);
  return named === null ? { code, waitSeconds: null } : { code: named[1], waitSeconds: Number(named[2]) };
}

export type FailureTranslate = (key: string, values?: Readonly<Record<string, string | number>>) => string;

// The words of a known failure code from the caller's table, followed by the
// code: a rate limit that named its wait says how long, in seconds up to two
// minutes and in whole minutes (rounded up) past that. Null for a code the
// table does not know.
export function knownFailureText(detail: string, known: Readonly<Record<string, string>>, translate: FailureTranslate): string | null {
  const { code, waitSeconds } = splitServiceWait(detail.trim());
  const key = known[code];
  if (key === undefined) return null;
  if (code !== "provider.rate_limited" || waitSeconds === null) return `${translate(key)} (${code})`;
  const words =
    waitSeconds < 120
      ? translate("toast.dialogueError.provider.rateLimitedWaitSeconds", { seconds: waitSeconds })
      : translate("toast.dialogueError.provider.rateLimitedWaitMinutes", { minutes: Math.ceil(waitSeconds / 60) });
  return `${words} (${code})`;
}
