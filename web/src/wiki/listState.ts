import { errorText } from "../ipc/errors";

// A list the sidebar reads: not asked yet, on its way, empty, read, or failed.
export type ListState<T> =
  { phase: "idle" } | { phase: "loading" } | { phase: "empty" } | { phase: "success"; items: T[] } | { phase: "error"; message: string | null };

export function failureOf(error: unknown): string | null {
  const message = errorText(error, "");
  return message === "" ? null : message;
}
