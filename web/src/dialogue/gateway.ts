// The dialogue commands the screen and the session sidebar send.
import { Channel } from "../ipc/channel";
import { invoke } from "../ipc/invoke";
import { readNotes } from "../notes/model";
import { readConceptSummaries } from "../wiki/model";
import {
  cleanIds,
  readExchangeList,
  readSession,
  readSessionList,
  type ConceptChoice,
  type ExchangeRecord,
  type NoteChoice,
  type SessionRecord,
} from "./model";

export async function listSessions(): Promise<SessionRecord[]> {
  return readSessionList(await invoke("list_sessions", {}));
}

export async function createSession(): Promise<SessionRecord> {
  return readSession(await invoke("create_session", { title: null }));
}

export async function renameSession(sessionId: string, newTitle: string): Promise<void> {
  await invoke("rename_session", { newTitle: newTitle.trim(), sessionId: sessionId.trim() });
}

export async function deleteSession(sessionId: string): Promise<void> {
  await invoke("delete_session", { sessionId: sessionId.trim() });
}

export async function listExchanges(sessionId: string): Promise<ExchangeRecord[]> {
  return readExchangeList(await invoke("list_exchanges", { sessionId: sessionId.trim() }));
}

export interface QueryRequest {
  sessionId: string;
  query: string;
  mentionedConceptIds: readonly string[];
  mentionedSourceIds: readonly string[];
}

// Completes when the turn is over; the answer arrives on the channel.
export async function submitQuery(request: QueryRequest, onEvent: (message: unknown) => void): Promise<void> {
  const channel = new Channel<unknown>(onEvent);
  const concepts = cleanIds(request.mentionedConceptIds);
  const sources = cleanIds(request.mentionedSourceIds);
  // The backend ends the channel itself once the turn's last message is out.
  await invoke("submit_query", {
    ...(concepts.length > 0 ? { mentionedConceptIds: concepts } : {}),
    ...(sources.length > 0 ? { mentionedSourceIds: sources } : {}),
    onEvent: channel,
    query: request.query.trim(),
    sessionId: request.sessionId.trim(),
  });
}

// A failed lookup counts as no match.
export async function mentionCandidates(query: string): Promise<{ concepts: ConceptChoice[]; notes: NoteChoice[] }> {
  const search = query.trim();
  const [concepts, notes] = await Promise.all([
    invoke("list_concepts", { filterTags: [], sortBy: "importance", searchQuery: search }).then(
      (reply) =>
        readConceptSummaries(reply, "list_concepts", "topLevel").map((c): ConceptChoice => ({ kind: "concept", conceptId: c.conceptId, name: c.name })),
      () => [],
    ),
    invoke("list_notes", { query: { filterType: "all", query: search } }).then(
      (reply) => readNotes(reply).map((n): NoteChoice => ({ kind: "note", sourceId: n.sourceId, title: n.title, filePath: n.filePath })),
      () => [],
    ),
  ]);
  return { concepts, notes };
}
