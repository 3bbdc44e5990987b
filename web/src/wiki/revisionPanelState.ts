import { errorText } from "../ipc/errors";
import type { ThreadDetail, ThreadSummary } from "./revisionRequests";

export type ListState = { phase: "loading" } | { phase: "success"; threads: ThreadSummary[] } | { phase: "error"; message: string | null };
export type DetailState =
  | { phase: "idle" }
  | { phase: "loading"; threadId: number }
  | { phase: "success"; detail: ThreadDetail }
  | { phase: "error"; threadId: number; message: string | null };
export type Feedback = { phase: "idle" | "pending" | "success" | "error"; message: string };
export const IDLE: Feedback = { phase: "idle", message: "" };

export function failureText(error: unknown): string | null {
  const message = errorText(error, "");
  return message === "" ? null : message;
}

export function formatTime(value: string, locale: string): string {
  const time = Date.parse(value);
  return Number.isNaN(time) ? value : new Intl.DateTimeFormat(locale, { dateStyle: "medium", timeStyle: "short" }).format(new Date(time));
}

export type Translate = (key: string, values?: Record<string, string | number>) => string;
