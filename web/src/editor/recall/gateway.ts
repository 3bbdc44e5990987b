import { invoke } from "../../ipc/invoke";
import { asRecord, bool, field, finiteNumber, hasField, nonEmptyText } from "../../ipc/read";
import type { RecallContext } from "./passage";

export interface RecallCandidate {
  conceptId: string;
  name: string;
  reason: string;
  confidence: number | null;
}

export interface RecallResult {
  candidates: RecallCandidate[];
  metadata: { llmCalled: boolean; metadataPackTrimmed: boolean; unavailableReason: string | null };
}

export interface RecallRequest extends RecallContext {
  sourceId: string;
}

export const INVALID_RECALL_PAYLOAD = "evaluate_resurface returned an invalid payload";

function readCandidate(value: unknown): RecallCandidate | undefined {
  const record = asRecord(value);
  if (record === undefined) return undefined;
  const conceptId = nonEmptyText(field(record, "conceptId"))?.trim();
  const name = nonEmptyText(field(record, "name"))?.trim();
  const reason = nonEmptyText(field(record, "reason"))?.trim();
  if (conceptId === undefined || name === undefined || reason === undefined) return undefined;
  const given = field(record, "confidence");
  let confidence: number | null = null;
  if (given !== undefined && given !== null) {
    const number = finiteNumber(given);
    if (number === undefined) return undefined;
    confidence = number;
  }
  return { conceptId, name, reason, confidence };
}

// Reads the reply of "evaluate_resurface"; anything but a well-formed answer
// throws INVALID_RECALL_PAYLOAD as a whole.
export function readRecallResult(reply: unknown): RecallResult {
  const invalid = () => new Error(INVALID_RECALL_PAYLOAD);
  const record = asRecord(reply);
  if (record === undefined) throw invalid();
  const list = field(record, "candidates");
  if (!Array.isArray(list)) throw invalid();
  const candidates: RecallCandidate[] = [];
  for (const item of list) {
    const candidate = readCandidate(item);
    if (candidate === undefined) throw invalid();
    candidates.push(candidate);
  }
  const metadata = asRecord(field(record, "metadata"));
  if (metadata === undefined) throw invalid();
  const llmCalled = bool(field(metadata, "llmCalled"));
  const metadataPackTrimmed = bool(field(metadata, "metadataPackTrimmed"));
  if (llmCalled === undefined || metadataPackTrimmed === undefined) throw invalid();
  const reason = hasField(metadata, "unavailableReason") ? nonEmptyText(field(metadata, "unavailableReason")) : undefined;
  return { candidates, metadata: { llmCalled, metadataPackTrimmed, unavailableReason: reason?.trim() ?? null } };
}

export type RecallOperation = (request: RecallRequest) => Promise<unknown>;

// The window shell's command.
export const shellRecall: RecallOperation = (request) =>
  invoke<unknown>("evaluate_resurface", {
    context: { contextKind: request.contextKind, contextText: request.contextText.trim(), sourceId: request.sourceId.trim() },
  });

export function defaultRecall(): RecallOperation {
  return shellRecall;
}

export const MAX_SHOWN_CANDIDATES = 5;

export type RecallTextKey =
  | "screen.textEditor.recall.empty"
  | "screen.textEditor.recall.unavailable.llm"
  | "screen.textEditor.recall.unavailable.invalidResponse"
  | "screen.textEditor.recall.unavailable.failed"
  | "screen.textEditor.recall.unavailable.fallback";

// The line shown for an answer without candidates.
export function unavailableMessageKey(reason: string | null): RecallTextKey {
  switch (reason) {
    case null:
      return "screen.textEditor.recall.empty";
    case "llm_unavailable":
      return "screen.textEditor.recall.unavailable.llm";
    case "llm_invalid_response":
      return "screen.textEditor.recall.unavailable.invalidResponse";
    case "llm_failed":
      return "screen.textEditor.recall.unavailable.failed";
    default:
      return "screen.textEditor.recall.unavailable.fallback";
  }
}
