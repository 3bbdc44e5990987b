import type { MessageKey, PlaceholderValues } from "../i18n/catalog";
import { knownFailureText, type FailureTranslate } from "../ipc/errors";
import type { PipelineJobStatusEvent, SourceScopedExtractionEvent } from "../ipc/records";

// The background work the footer calls "busy": sources being extracted,
// extraction requests in flight, and running pipeline jobs. Kept as plain
// immutable sets so every change is one new value.
export interface Activity {
  extracting: ReadonlySet<string>;
  requested: ReadonlySet<string>;
  runningJobs: ReadonlySet<string>;
  // Sources whose extraction ended while their request was still in flight;
  // their reply must not put them back into the extracting set.
  endedBeforeReply: ReadonlySet<string>;
}

export const IDLE_ACTIVITY: Activity = {
  extracting: new Set(),
  requested: new Set(),
  runningJobs: new Set(),
  endedBeforeReply: new Set(),
};

export function isBusy(activity: Activity): boolean {
  return activity.extracting.size > 0 || activity.runningJobs.size > 0;
}

function withItem(set: ReadonlySet<string>, item: string): ReadonlySet<string> {
  return set.has(item) ? set : new Set([...set, item]);
}

function without(set: ReadonlySet<string>, item: string): ReadonlySet<string> {
  if (!set.has(item)) return set;
  const next = new Set(set);
  next.delete(item);
  return next;
}

// A request starts only for a non-empty id that is neither extracting nor
// already requested; `null` means nothing is to be sent.
export function startRequest(activity: Activity, rawSourceId: string): { activity: Activity; sourceId: string } | null {
  const sourceId = rawSourceId.trim();
  if (sourceId === "" || activity.extracting.has(sourceId) || activity.requested.has(sourceId)) return null;
  return {
    sourceId,
    activity: {
      ...activity,
      extracting: withItem(activity.extracting, sourceId),
      requested: withItem(activity.requested, sourceId),
    },
  };
}

export function requestAnswered(activity: Activity, sourceId: string, queued: boolean): Activity {
  const ended = activity.endedBeforeReply.has(sourceId);
  return {
    ...activity,
    extracting: queued && !ended ? activity.extracting : without(activity.extracting, sourceId),
    requested: without(activity.requested, sourceId),
    endedBeforeReply: without(activity.endedBeforeReply, sourceId),
  };
}

export function requestFailed(activity: Activity, sourceId: string): Activity {
  return requestAnswered(activity, sourceId, false);
}

export function extractionEvent(activity: Activity, event: SourceScopedExtractionEvent): Activity {
  if (event.status === "started") return { ...activity, extracting: withItem(activity.extracting, event.sourceId) };
  return {
    ...activity,
    extracting: without(activity.extracting, event.sourceId),
    requested: without(activity.requested, event.sourceId),
    endedBeforeReply: activity.requested.has(event.sourceId) ? withItem(activity.endedBeforeReply, event.sourceId) : activity.endedBeforeReply,
  };
}

export function pipelineJobEvent(activity: Activity, event: PipelineJobStatusEvent): Activity {
  return {
    ...activity,
    runningJobs: event.status === "started" ? withItem(activity.runningJobs, event.jobId) : without(activity.runningJobs, event.jobId),
  };
}

// The reasons of a failed extraction the toast words for the user: what the
// model service said of itself or of its answer (a cut answer means a shorter
// note would pass).
const EXTRACTION_FAILURES: Readonly<Record<string, MessageKey>> = {
  "provider.answer_cut": "toast.pipelineError.reason.answerCut",
  "provider.declined": "toast.pipelineError.reason.declined",
  "provider.rate_limited": "toast.dialogueError.provider.rateLimited",
  "provider.overloaded": "toast.dialogueError.provider.overloaded",
  "provider.service_failed": "toast.dialogueError.provider.serviceFailed",
};

// The failure of an extraction as the toast shows it: a known code's text and
// the code, else the code as it came.
export function extractionFailureText(code: string, translate: (key: MessageKey, values?: PlaceholderValues) => string): string {
  return knownFailureText(code, EXTRACTION_FAILURES, translate as FailureTranslate) ?? code;
}
