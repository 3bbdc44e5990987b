// Pure logic of the wiki index sidebar and the wiki page: the readers of the
// knowledge commands' replies, the index's sort and paging, and the small
// texts the items show.
import { errorText, isErrorCode } from "../ipc/errors";
import { asRecord, bool, field, finiteNumber, hasField, InvalidPayloadError, text, type Fields } from "../ipc/read";

// Which concepts an index lists: the wiki's, or the core ones.
export type WikiIndexScope = "wiki" | "core";

// --- Concept summaries (index tree) -----------------------------------------

export interface ConceptSummary {
  conceptId: string;
  name: string;
  description: string;
  tags: string[];
  cachedImportance: number;
  displayImportance: number;
  surprise: string;
  isCore: boolean;
  updatedAt: string;
  level: string;
  viaRelation: string;
}

export type SummaryListKind = "topLevel" | "children";

function firstText(record: Fields, keys: readonly string[]): string | undefined {
  for (const key of keys) {
    const value = text(record[key]);
    if (value !== undefined) return value;
  }
  return undefined;
}

function firstNumber(record: Fields, keys: readonly string[]): number | undefined {
  for (const key of keys) {
    const value = finiteNumber(record[key]);
    if (value !== undefined) return value;
  }
  return undefined;
}

function textList(value: unknown): string[] | undefined {
  return Array.isArray(value) && value.every((item) => typeof item === "string") ? (value as string[]) : undefined;
}

// Reads the list of "list_top_level_concepts", "list_themes" or "list_children".
export function readConceptSummaries(reply: unknown, command: string, kind: SummaryListKind): ConceptSummary[] {
  if (!Array.isArray(reply)) throw new InvalidPayloadError(`${command} returned an invalid concept list payload`);
  return reply.map((item) => {
    const record = asRecord(item);
    const conceptId = record === undefined ? undefined : firstText(record, ["conceptId", "concept_id"]);
    const name = record === undefined ? undefined : text(record.name);
    if (record === undefined || conceptId === undefined || name === undefined) {
      throw new InvalidPayloadError(`${command} returned an invalid concept summary`);
    }
    const cachedImportance = firstNumber(record, ["cachedImportance", "importance"]) ?? 0;
    return {
      conceptId,
      name,
      description: firstText(record, ["description", "summary", "copy"]) ?? "",
      tags: textList(record.tags) ?? [],
      cachedImportance,
      displayImportance: firstNumber(record, ["displayImportance", "display_importance"]) ?? cachedImportance,
      surprise: text(record.surprise) ?? "",
      isCore: bool(record.isCore) ?? bool(record.is_core) ?? false,
      updatedAt: firstText(record, ["updatedAt", "updated_at"]) ?? "",
      level: firstText(record, ["level", "childLevel", "child_level"]) ?? (kind === "children" ? "Idea" : "Theme"),
      viaRelation: kind === "children" ? (firstText(record, ["viaRelation", "via_relation"]) ?? "") : "",
    };
  });
}

export interface SidebarCounts {
  themes: number;
  allConcepts: number;
  duplicates: number;
  orphans: number;
}

export function readSidebarCounts(reply: unknown): SidebarCounts {
  const record = asRecord(reply);
  const values = (["themes", "allConcepts", "duplicates", "orphans"] as const).map((key) =>
    record === undefined ? undefined : finiteNumber(field(record, key)),
  );
  if (values.some((value) => value === undefined)) {
    throw new InvalidPayloadError("list_concept_sidebar_counts returned an invalid counts payload");
  }
  const [themes, allConcepts, duplicates, orphans] = values as number[];
  return { themes, allConcepts, duplicates, orphans };
}

export interface DuplicateCandidate {
  conceptAId: string;
  conceptAName: string;
  conceptADescription: string;
  conceptBId: string;
  conceptBName: string;
  conceptBDescription: string;
  confidence: number;
  evidence: string;
  firstDetectedAt: string;
  lastSeenAt: string;
}

function side(record: Fields, letter: "A" | "B") {
  const lower = letter.toLowerCase();
  const nested = asRecord(record[`concept${letter}`]) ?? asRecord(record[`concept_${lower}`]);
  const id =
    firstText(record, [`concept${letter}Id`, `conceptId${letter}`, `concept_${lower}_id`]) ?? (nested === undefined ? undefined : text(nested.conceptId));
  const name = firstText(record, [`concept${letter}Name`, `name${letter}`, `concept_${lower}_name`]) ?? (nested === undefined ? undefined : text(nested.name));
  const description =
    firstText(record, [`concept${letter}Description`, `description${letter}`, `concept_${lower}_description`]) ??
    (nested === undefined ? undefined : text(nested.description)) ??
    "";
  return { id, name, description };
}

export function readDuplicateCandidates(reply: unknown): DuplicateCandidate[] {
  if (!Array.isArray(reply)) {
    throw new InvalidPayloadError("list_duplicate_candidates returned an invalid candidate list payload");
  }
  return reply.map((item) => {
    const record = asRecord(item);
    const a = record === undefined ? undefined : side(record, "A");
    const b = record === undefined ? undefined : side(record, "B");
    const confidence = record === undefined ? undefined : finiteNumber(record.confidence);
    if (record === undefined || a?.id === undefined || a.name === undefined || b?.id === undefined || b.name === undefined || confidence === undefined) {
      throw new InvalidPayloadError("list_duplicate_candidates returned an invalid candidate payload");
    }
    return {
      conceptAId: a.id,
      conceptAName: a.name,
      conceptADescription: a.description,
      conceptBId: b.id,
      conceptBName: b.name,
      conceptBDescription: b.description,
      confidence,
      evidence: text(record.evidence) ?? "",
      firstDetectedAt: firstText(record, ["firstDetectedAt", "first_detected_at"]) ?? "",
      lastSeenAt: firstText(record, ["lastSeenAt", "last_seen_at"]) ?? "",
    };
  });
}

// --- Index sort, paging and filters -------------------------------------------

export const PAGE_SIZE = 12;
export const DUPLICATE_LIMIT = 50;
export const MAX_INDENT_DEPTH = 5;

export type SortKey = "importance" | "surprise" | "updated_at";
export type SortDirection = "desc" | "asc";

const SURPRISE_RANK: Readonly<Record<string, number>> = { High: 3, Medium: 2, Low: 1 };

function parsedTime(value: string): number | undefined {
  if (value.trim() === "") return undefined;
  const time = Date.parse(value);
  return Number.isNaN(time) ? undefined : time;
}

function sortValue(summary: ConceptSummary, key: SortKey): number | string {
  if (key === "importance") return summary.cachedImportance;
  if (key === "surprise") return SURPRISE_RANK[summary.surprise] ?? 0;
  return parsedTime(summary.updatedAt) ?? summary.updatedAt;
}

function compareValues(a: number | string, b: number | string, collator: Intl.Collator): number {
  if (typeof a === "number" && typeof b === "number") return a - b;
  return collator.compare(String(a), String(b));
}

// The client sorts again before paging; ties go to the newer update, then
// name and id, in both directions.
export function sortSummaries(list: readonly ConceptSummary[], key: SortKey, direction: SortDirection, locale?: string): ConceptSummary[] {
  const collator = new Intl.Collator(locale);
  return [...list].sort((a, b) => {
    const order = compareValues(sortValue(a, key), sortValue(b, key), collator);
    if (order !== 0) return direction === "desc" ? -order : order;
    const timeA = parsedTime(a.updatedAt);
    const timeB = parsedTime(b.updatedAt);
    if (timeA !== undefined && timeB !== undefined && timeA !== timeB) return timeB - timeA;
    return collator.compare(a.name, b.name) || collator.compare(a.conceptId, b.conceptId);
  });
}

export function pageCount(count: number): number {
  return Math.max(1, Math.ceil(count / PAGE_SIZE));
}

export function clampPage(page: number, count: number): number {
  return Math.min(Math.max(0, page), pageCount(count) - 1);
}

export interface PageSummary {
  start: number;
  end: number;
  total: number;
}

export function pageSummary(page: number, total: number, size = PAGE_SIZE): PageSummary {
  if (total === 0) return { start: 0, end: 0, total };
  const start = page * size + 1;
  return { start, end: Math.min(total, start + size - 1), total };
}

export function pageItems<T>(list: readonly T[], page: number, size = PAGE_SIZE): T[] {
  return list.slice(page * size, page * size + size);
}

// The tags of a list joined to the known ones, sorted by the locale.
export function mergeKnownTags(known: readonly string[], lists: readonly ConceptSummary[], locale?: string): string[] {
  const all = new Set(known);
  for (const summary of lists) for (const tag of summary.tags) all.add(tag);
  const collator = new Intl.Collator(locale);
  return [...all].sort((a, b) => collator.compare(a, b));
}

export function toggleTag(selected: readonly string[], tag: string): string[] {
  return selected.includes(tag) ? selected.filter((item) => item !== tag) : [...selected, tag];
}

export function topLevelArguments(search: string, tags: readonly string[], sortBy: SortKey): Record<string, unknown> {
  const query = search.trim();
  const args: Record<string, unknown> = {
    filterTags: tags.map((tag) => tag.trim()).filter((tag) => tag !== ""),
    sortBy,
  };
  if (query !== "") {
    args.search = query;
    args.searchQuery = query;
  }
  return args;
}

export function canExpand(level: string): boolean {
  return level === "Theme" || level === "Idea";
}

// The session storage values: anything else reads as the default.
export function readStoredView(value: string | null | undefined): "browse" | "duplicates" {
  return value === "duplicates" ? "duplicates" : "browse";
}

export function readStoredExpanded(value: string | null | undefined): boolean {
  return value !== "false";
}

// --- Relative update time -----------------------------------------------------

function localMidnight(date: Date): number {
  return new Date(date.getFullYear(), date.getMonth(), date.getDate()).getTime();
}

// The short time phrase of an item: today, yesterday, this week, this month,
// else the day and month this year, else the year.
export function relativeUpdated(value: string, locale: string, now: Date = new Date()): string {
  const time = parsedTime(value);
  if (time === undefined) return value;
  const date = new Date(time);
  const days = Math.round((localMidnight(now) - localMidnight(date)) / 86_400_000);
  const relative = new Intl.RelativeTimeFormat(locale, { numeric: "auto" });
  if (days === 0) return relative.format(0, "day");
  if (days === 1) return relative.format(-1, "day");
  if (days >= 2 && days <= 6) return relative.format(0, "week");
  if (days >= 7 && days <= 30) return relative.format(0, "month");
  if (date.getFullYear() === now.getFullYear()) {
    return new Intl.DateTimeFormat(locale, { day: "numeric", month: "short" }).format(date);
  }
  return new Intl.DateTimeFormat(locale, { year: "numeric" }).format(date);
}

export function mediumDate(value: string, locale: string): string {
  const time = parsedTime(value);
  return time === undefined ? value : new Intl.DateTimeFormat(locale, { dateStyle: "medium" }).format(new Date(time));
}

// --- Core view ---------------------------------------------------------------

export interface CoreConcept {
  conceptId: string;
  name: string;
  description: string;
  importance: number;
  tokenCount: number;
}

export interface CoreView {
  budget: { budgetTokens: number; usedTokens: number; coreConceptCount: number; totalConceptCount: number };
  concepts: CoreConcept[];
}

const INVALID_CORE = "fetch_core_concepts returned an invalid core view payload";

export function readCoreView(reply: unknown): CoreView {
  const record = asRecord(reply);
  const budgetRecord = record === undefined ? undefined : asRecord(field(record, "budget"));
  const concepts = record === undefined ? undefined : field(record, "concepts");
  if (budgetRecord === undefined || !Array.isArray(concepts)) throw new InvalidPayloadError(INVALID_CORE);
  const numbers = (["budgetTokens", "usedTokens", "coreConceptCount", "totalConceptCount"] as const).map((key) => finiteNumber(field(budgetRecord, key)));
  if (numbers.some((value) => value === undefined)) throw new InvalidPayloadError(INVALID_CORE);
  const [budgetTokens, usedTokens, coreConceptCount, totalConceptCount] = numbers as number[];
  return {
    budget: { budgetTokens, usedTokens, coreConceptCount, totalConceptCount },
    concepts: concepts.map((item) => {
      const concept = asRecord(item);
      const conceptId = concept === undefined ? undefined : text(field(concept, "conceptId"));
      const name = concept === undefined ? undefined : text(concept.name);
      const description = concept === undefined ? undefined : text(concept.description);
      const importance = concept === undefined ? undefined : finiteNumber(concept.importance);
      const tokenCount = concept === undefined ? undefined : finiteNumber(field(concept, "tokenCount"));
      if (conceptId === undefined || name === undefined || description === undefined || importance === undefined || tokenCount === undefined) {
        throw new InvalidPayloadError(INVALID_CORE);
      }
      return { conceptId, name, description, importance, tokenCount };
    }),
  };
}

// The budget bar's fill in percent.
export function budgetFill(used: number, budget: number): number {
  if (!(budget > 0)) return 0;
  return Math.min(100, Math.max(0, (used / budget) * 100));
}

// --- Concept record (wiki page) -----------------------------------------------

export interface MergedFrom {
  oldId: string;
  oldName: string;
  mergedAt: string | null;
  rationale: string | null;
}

export interface Annotation {
  annotationId: number;
  text: string;
  status: "pending" | "resolved";
  createdAt: string;
  resolvedAt: string | null;
}

export interface ConceptRecord {
  canonicalId: string | null;
  mergedFrom: MergedFrom[];
  name: string;
  description: string;
  body: string;
  level: string;
  relatedConceptIds: string[];
  tags: string[];
  annotations: Annotation[];
  cachedImportance: number;
  currentImportance: number;
  displayImportance: number;
  isCore: boolean;
  surprise: string;
  createdAt: string;
  updatedAt: string;
}

const INVALID_CONCEPT = "fetch_concept returned an invalid concept payload";

function fail(message: string): never {
  throw new InvalidPayloadError(message);
}

function textOrNull(value: unknown): string | null | undefined {
  return value === null ? null : text(value);
}

function readAnnotation(value: unknown): Annotation {
  const record = asRecord(value) ?? fail(INVALID_CONCEPT);
  const annotationId = finiteNumber(record.annotationId);
  const annotationText = text(record.text);
  const status = record.status === "pending" || record.status === "resolved" ? record.status : undefined;
  const createdAt = text(record.createdAt);
  const resolvedAt = textOrNull(record.resolvedAt);
  if (annotationId === undefined || annotationText === undefined || status === undefined || createdAt === undefined || resolvedAt === undefined) {
    fail(INVALID_CONCEPT);
  }
  return { annotationId, text: annotationText, status, createdAt, resolvedAt };
}

function readMerge(value: unknown): MergedFrom {
  const record = asRecord(value) ?? fail(INVALID_CONCEPT);
  const oldId = text(field(record, "oldId")) ?? fail(INVALID_CONCEPT);
  const oldName = field(record, "oldName");
  const mergedAt = field(record, "mergedAt");
  const rationale = record.rationale;
  const readOptional = (entry: unknown) => (entry === undefined || entry === null ? null : (text(entry) ?? fail(INVALID_CONCEPT)));
  return {
    oldId,
    oldName: oldName === undefined || oldName === null ? oldId : (text(oldName) ?? fail(INVALID_CONCEPT)),
    mergedAt: readOptional(mergedAt),
    rationale: readOptional(rationale),
  };
}

export function readConcept(reply: unknown): ConceptRecord {
  const record = asRecord(reply) ?? fail(INVALID_CONCEPT);
  const required = (key: string) => text(record[key]) ?? fail(INVALID_CONCEPT);
  const list = (key: string) => textList(record[key]) ?? fail(INVALID_CONCEPT);
  const annotations = record.annotations;
  if (!Array.isArray(annotations)) fail(INVALID_CONCEPT);
  const cachedImportance = finiteNumber(record.cachedImportance) ?? fail(INVALID_CONCEPT);
  const optionalNumber = (key: string, fallback: number) => (hasField(record, key) ? (finiteNumber(field(record, key)) ?? fail(INVALID_CONCEPT)) : fallback);
  const currentImportance = optionalNumber("currentImportance", cachedImportance);
  const displayImportance = optionalNumber("displayImportance", currentImportance);
  const isCore = bool(record.isCore) ?? fail(INVALID_CONCEPT);
  const canonical = field(record, "canonicalId");
  const canonicalId = canonical === undefined || canonical === null ? null : (text(canonical) ?? fail(INVALID_CONCEPT));
  const merged = field(record, "mergedFrom");
  const mergedFrom = merged === undefined || merged === null ? [] : Array.isArray(merged) ? merged.map(readMerge) : fail(INVALID_CONCEPT);
  return {
    canonicalId,
    mergedFrom,
    name: required("name"),
    description: required("description"),
    body: required("body"),
    level: required("level"),
    relatedConceptIds: list("relatedConceptIds"),
    tags: list("tags"),
    annotations: annotations.map(readAnnotation),
    cachedImportance,
    currentImportance,
    displayImportance,
    isCore,
    surprise: required("surprise"),
    createdAt: required("createdAt"),
    updatedAt: required("updatedAt"),
  };
}

// --- Relationships -------------------------------------------------------------

export const RELATIONSHIP_GROUPS = ["broader", "narrowerThan", "exampleOf", "similarTo", "contrastsWith", "duplicateCandidate", "relatedTo"] as const;
export type RelationshipGroup = (typeof RELATIONSHIP_GROUPS)[number];

export interface RelationshipEntry {
  conceptId: string;
  name: string;
  description: string;
  confidence: number | null;
  evidence: string | null;
}

export type RelationshipGroups = Record<RelationshipGroup, RelationshipEntry[]>;

const INVALID_RELATIONSHIPS = "fetch_concept_relationships returned an invalid relationships payload";

export function emptyRelationships(): RelationshipGroups {
  return Object.fromEntries(RELATIONSHIP_GROUPS.map((group) => [group, []])) as unknown as RelationshipGroups;
}

function readRelationshipEntry(value: unknown): RelationshipEntry {
  const record = asRecord(value) ?? fail(INVALID_RELATIONSHIPS);
  const conceptId = firstText(record, ["conceptId", "concept_id", "id"]) ?? fail(INVALID_RELATIONSHIPS);
  const name = text(record.name) ?? fail(INVALID_RELATIONSHIPS);
  const description = record.description === undefined || record.description === null ? "" : (text(record.description) ?? fail(INVALID_RELATIONSHIPS));
  const confidence = record.confidence === undefined || record.confidence === null ? null : (finiteNumber(record.confidence) ?? fail(INVALID_RELATIONSHIPS));
  const evidence = record.evidence === undefined || record.evidence === null ? null : (text(record.evidence) ?? fail(INVALID_RELATIONSHIPS));
  return { conceptId, name, description, confidence, evidence };
}

export function readRelationships(reply: unknown): RelationshipGroups {
  const record = asRecord(reply) ?? fail(INVALID_RELATIONSHIPS);
  const groups = emptyRelationships();
  for (const group of RELATIONSHIP_GROUPS) {
    const list = field(record, group);
    if (list === undefined || list === null) continue;
    if (!Array.isArray(list)) fail(INVALID_RELATIONSHIPS);
    groups[group] = list.map(readRelationshipEntry);
  }
  return groups;
}

export function hasRelationships(groups: RelationshipGroups): boolean {
  return RELATIONSHIP_GROUPS.some((group) => groups[group].length > 0);
}

// --- Alias resolutions ---------------------------------------------------------

export interface AliasResolution {
  requestedId: string;
  resolvedId: string | null;
  status: string;
}

const INVALID_ALIASES = "resolve_concept_aliases returned an invalid alias payload";

function readResolution(value: unknown, requested: string): AliasResolution {
  if (typeof value === "string") return { requestedId: requested, resolvedId: value, status: value === requested ? "canonical" : "alias" };
  const record = asRecord(value) ?? fail(INVALID_ALIASES);
  const requestedId = text(field(record, "requestedId")) ?? requested;
  const resolved = [record.resolvedId, record.resolved_id, record.canonicalId, record.canonical_id].find((entry) => entry !== undefined);
  const resolvedId = resolved === undefined || resolved === null ? null : (text(resolved) ?? fail(INVALID_ALIASES));
  return { requestedId, resolvedId, status: text(record.status) ?? "missing" };
}

// One resolution per requested id, from a list in request order or an object keyed by id.
export function readAliasResolutions(reply: unknown, requested: readonly string[]): AliasResolution[] {
  if (Array.isArray(reply)) return reply.map((value, index) => readResolution(value, requested[index] ?? ""));
  const record = asRecord(reply) ?? fail(INVALID_ALIASES);
  return requested.map((id) => (Object.hasOwn(record, id) ? readResolution(record[id], id) : { requestedId: id, resolvedId: id, status: "canonical" }));
}

// --- Data-source summaries -----------------------------------------------------

export const SOURCE_TYPES = ["JournalEntry", "ImportedFile", "WebSnapshot", "WatchedFile", "ConversationLog"] as const;

export interface SourceSummary {
  sourceId: string;
  sourceType: (typeof SOURCE_TYPES)[number];
  title: string | null;
  filePath: string;
  folderPath: string | null;
}

export function readSourceSummaries(reply: unknown): SourceSummary[] {
  if (!Array.isArray(reply)) throw new InvalidPayloadError("list_data_source_summaries returned an invalid payload list");
  const invalid = "list_data_source_summaries returned an invalid summary entry";
  return reply.map((item) => {
    const record = asRecord(item) ?? fail(invalid);
    const sourceId = text(field(record, "sourceId")) ?? fail(invalid);
    const type = field(record, "sourceType");
    const sourceType = SOURCE_TYPES.find((candidate) => candidate === type) ?? fail(invalid);
    const title = field(record, "title");
    const folder = field(record, "folderPath");
    return {
      sourceId,
      sourceType,
      title: title === undefined || title === null ? null : (text(title) ?? fail(invalid)),
      filePath: text(field(record, "filePath")) ?? fail(invalid),
      folderPath: folder === undefined || folder === null ? null : (text(folder) ?? fail(invalid)),
    };
  });
}

// Ids trimmed, blanks dropped, repeats removed keeping the first.
export function uniqueIds(ids: readonly string[]): string[] {
  return [...new Set(ids.map((id) => id.trim()).filter((id) => id !== ""))];
}

// --- Page edits ----------------------------------------------------------------

export const SURPRISE_LEVELS = ["High", "Medium", "Low"] as const;
export type SurpriseLevel = (typeof SURPRISE_LEVELS)[number];

const SURPRISE_KEYS: Readonly<Record<SurpriseLevel, "concept.surprise.high" | "concept.surprise.medium" | "concept.surprise.low">> = {
  High: "concept.surprise.high",
  Medium: "concept.surprise.medium",
  Low: "concept.surprise.low",
};

// The catalogue key of a surprise level's word, or null for a level this
// build does not know (shown as written).
export function surpriseKey(level: string) {
  return (SURPRISE_LEVELS as readonly string[]).includes(level) ? SURPRISE_KEYS[level as SurpriseLevel] : null;
}

// The catalogue key of a surprise level's one-letter mark in the index's
// badges, or null for a level this build does not know (shown as written).
export function surpriseMarkKey(level: string) {
  const key = surpriseKey(level);
  return key === null ? null : (`${key}.mark` as `${typeof key}.mark`);
}

export function nextSurprise(level: string): SurpriseLevel {
  const index = SURPRISE_LEVELS.indexOf(level as SurpriseLevel);
  return index < 0 ? "High" : SURPRISE_LEVELS[(index + 1) % SURPRISE_LEVELS.length];
}

// The tags of an add draft: split at ",", trimmed, empties and repeats dropped.
export function draftTags(draft: string): string[] {
  return [
    ...new Set(
      draft
        .split(",")
        .map((tag) => tag.trim())
        .filter((tag) => tag !== ""),
    ),
  ];
}

export function applyTagChange(tags: readonly string[], action: "add" | "remove", changed: readonly string[]): string[] {
  if (action === "remove") return tags.filter((tag) => !changed.includes(tag));
  return [...tags, ...changed.filter((tag) => !tags.includes(tag))];
}

// What a failed edit shows: the failure's own text; an error code follows the
// edit's fixed message in parentheses; no text at all gives the fixed message.
export function shownFailure(error: unknown, generic: string): string {
  return failureLine(errorText(error, ""), generic);
}

// The same for a failure text already taken from its error (none when blank).
export function failureLine(detail: string | null, generic: string): string {
  if (detail === null || detail === "") return generic;
  return isErrorCode(detail) ? `${generic} (${detail})` : detail;
}

// A fixed line followed by the failure: an error code in parentheses, any
// other text as it is.
export function appendFailure(line: string, detail: string | null): string {
  if (detail === null || detail === "") return line;
  return isErrorCode(detail) ? `${line} (${detail})` : `${line} ${detail}`;
}
