// The knowledge commands the wiki index, the wiki page and the core sidebar
// send, each reply checked by its reader before use.
import { isCommandAbsent } from "../ipc/errors";
import { invoke } from "../ipc/invoke";
import { isInShell } from "../ipc/shell";
import {
  DUPLICATE_LIMIT,
  readAliasResolutions,
  readConcept,
  readConceptSummaries,
  readCoreView,
  readDuplicateCandidates,
  readRelationships,
  readSidebarCounts,
  readSourceSummaries,
  topLevelArguments,
  uniqueIds,
  type AliasResolution,
  type ConceptRecord,
  type ConceptSummary,
  type CoreView,
  type DuplicateCandidate,
  type RelationshipGroups,
  type SidebarCounts,
  type SortKey,
  type SourceSummary,
  type SurpriseLevel,
} from "./model";

export async function listTopLevelConcepts(search: string, tags: readonly string[], sortBy: SortKey): Promise<ConceptSummary[]> {
  const reply = await invoke("list_top_level_concepts", topLevelArguments(search, tags, sortBy));
  return readConceptSummaries(reply, "list_top_level_concepts", "topLevel");
}

export async function listChildren(parentId: string): Promise<ConceptSummary[]> {
  return readConceptSummaries(await invoke("list_children", { parentId: parentId.trim() }), "list_children", "children");
}

export async function listSidebarCounts(): Promise<SidebarCounts> {
  return readSidebarCounts(await invoke("list_concept_sidebar_counts"));
}

export async function listDuplicateCandidates(): Promise<DuplicateCandidate[]> {
  return readDuplicateCandidates(await invoke("list_duplicate_candidates", { limit: DUPLICATE_LIMIT }));
}

export async function fetchCoreConcepts(): Promise<CoreView> {
  return readCoreView(await invoke("fetch_core_concepts"));
}

export async function fetchConcept(conceptId: string): Promise<ConceptRecord> {
  return readConcept(await invoke("fetch_concept", { conceptId: conceptId.trim() }));
}

export async function recordConceptView(conceptId: string): Promise<void> {
  await invoke("record_concept_view", { conceptId: conceptId.trim() });
}

export async function updateSurprise(conceptId: string, level: SurpriseLevel): Promise<void> {
  await invoke("update_surprise", { conceptId: conceptId.trim(), level: level.trim() });
}

export async function changeTag(action: "add" | "remove", conceptId: string, tag: string): Promise<void> {
  await invoke(action === "add" ? "add_tag" : "remove_tag", { conceptId: conceptId.trim(), tag: tag.trim() });
}

export async function resolveConceptAliases(ids: readonly string[]): Promise<AliasResolution[]> {
  const trimmed = ids.map((id) => id.trim()).filter((id) => id !== "");
  return readAliasResolutions(await invoke("resolve_concept_aliases", { ids: trimmed }), trimmed);
}

export async function fetchConceptRelationships(conceptId: string): Promise<RelationshipGroups> {
  return readRelationships(await invoke("fetch_concept_relationships", { conceptId: conceptId.trim() }));
}

// Sources are looked up only in the window shell; a backend without the
// command answers no sources rather than a failure.
export async function listDataSourceSummaries(ids: readonly string[]): Promise<SourceSummary[]> {
  const unique = uniqueIds(ids);
  if (unique.length === 0 || !isInShell()) return [];
  let reply: unknown;
  try {
    reply = await invoke("list_data_source_summaries", { ids: unique });
  } catch (error) {
    if (isCommandAbsent(error)) return [];
    throw error;
  }
  return readSourceSummaries(reply);
}

// The revision request threads: their replies are read by the panel, which
// tells a malformed one from a failed call.
export function listRevisionRequestThreads(conceptId: string): Promise<unknown> {
  return invoke("list_revision_request_threads", { conceptId });
}

export function fetchRevisionRequestThread(threadId: number): Promise<unknown> {
  return invoke("fetch_revision_request_thread", { threadId });
}

export function createRevisionRequest(conceptId: string, body: string): Promise<unknown> {
  return invoke("create_revision_request", { body, conceptId });
}

export function replyRevisionRequest(threadId: number, body: string): Promise<unknown> {
  return invoke("reply_revision_request", { body, threadId });
}

export function retryRevisionRequestThread(threadId: number): Promise<unknown> {
  return invoke("retry_revision_request_thread", { threadId });
}
