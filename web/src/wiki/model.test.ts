import { describe, expect, it } from "vitest";
import * as m from "./model";

const summary = (id: string, extra: Record<string, unknown> = {}) =>
  m.readConceptSummaries([{ conceptId: id, name: id.toUpperCase(), ...extra }], "list_top_level_concepts", "topLevel")[0];

describe("concept summary reader", () => {
  it("reads camel case first, then the alternatives, with defaults per list", () => {
    const [top] = m.readConceptSummaries(
      [{ concept_id: "a", name: "A", summary: "about", importance: 2, display_importance: 1.5, is_core: true, updated_at: "2025-01-01" }],
      "list_top_level_concepts",
      "topLevel",
    );
    expect(top).toMatchObject({ conceptId: "a", description: "about", cachedImportance: 2, displayImportance: 1.5, isCore: true, level: "Theme" });
    const [child] = m.readConceptSummaries([{ conceptId: "b", name: "B", child_level: "Example", via_relation: "example_of" }], "list_children", "children");
    expect(child).toMatchObject({ level: "Example", viaRelation: "example_of", displayImportance: 0, tags: [] });
    expect(m.readConceptSummaries([{ conceptId: "c", name: "C" }], "list_children", "children")[0].level).toBe("Idea");
  });

  it.each([
    [{}, "list_children returned an invalid concept list payload"],
    [[42], "list_children returned an invalid concept summary"],
    [[{ conceptId: "x" }], "list_children returned an invalid concept summary"],
  ])("rejects %j", (reply, message) => {
    expect(() => m.readConceptSummaries(reply, "list_children", "children")).toThrow(message);
  });
});

describe("other index readers", () => {
  it("reads the counts and rejects a missing number", () => {
    expect(m.readSidebarCounts({ themes: 1, all_concepts: 3, duplicates: 0, orphans: 2 })).toEqual({ themes: 1, allConcepts: 3, duplicates: 0, orphans: 2 });
    expect(() => m.readSidebarCounts({ themes: 1 })).toThrow("list_concept_sidebar_counts returned an invalid counts payload");
  });

  it("reads duplicate pairs in flat and nested forms", () => {
    const [flat, nested] = m.readDuplicateCandidates([
      { conceptIdA: "a", nameA: "A", conceptIdB: "b", nameB: "B", confidence: 0.8, evidence: null, lastSeenAt: "2025-02-01" },
      { conceptA: { conceptId: "c", name: "C", description: "cc" }, concept_b_id: "d", concept_b_name: "D", confidence: 0.5 },
    ]);
    expect(flat).toMatchObject({ conceptAId: "a", conceptBName: "B", evidence: "", lastSeenAt: "2025-02-01" });
    expect(nested).toMatchObject({ conceptAId: "c", conceptADescription: "cc", conceptBId: "d", conceptBName: "D" });
    expect(() => m.readDuplicateCandidates([{ conceptIdA: "a", nameA: "A", conceptIdB: "b", nameB: "B" }])).toThrow(
      "list_duplicate_candidates returned an invalid candidate payload",
    );
    expect(() => m.readDuplicateCandidates(null)).toThrow("list_duplicate_candidates returned an invalid candidate list payload");
  });

  it("reads the core view and rejects a mistyped field", () => {
    const view = m.readCoreView({
      budget: { budgetTokens: 100, usedTokens: 40, coreConceptCount: 1, totalConceptCount: 3 },
      concepts: [{ conceptId: "a", name: "A", description: "", importance: 1, tokenCount: 40 }],
    });
    expect(view.concepts[0].tokenCount).toBe(40);
    expect(() => m.readCoreView({ budget: { budgetTokens: 100, usedTokens: 40, coreConceptCount: 1 }, concepts: [] })).toThrow(
      "fetch_core_concepts returned an invalid core view payload",
    );
    expect(() =>
      m.readCoreView({ budget: { budgetTokens: 1, usedTokens: 0, coreConceptCount: 0, totalConceptCount: 0 }, concepts: [{ conceptId: "a" }] }),
    ).toThrow("fetch_core_concepts returned an invalid core view payload");
  });

  it.each([
    [0, 0, 0],
    [50, 200, 25],
    [300, 200, 100],
    [5, -1, 0],
  ])("fills the budget bar for %d of %d with %d %%", (used, budget, fill) => {
    expect(m.budgetFill(used, budget)).toBe(fill);
  });
});

describe("index sort and paging", () => {
  const list = [
    summary("a", { surprise: "High", updatedAt: "2025-01-01T00:00:00Z", cachedImportance: 1 }),
    summary("b", { surprise: "Low", updatedAt: "2025-01-02T00:00:00Z", cachedImportance: 3 }),
    summary("c", { surprise: "Medium", updatedAt: "2025-01-03T00:00:00Z", cachedImportance: 2 }),
    summary("d", { surprise: "odd", updatedAt: "2025-01-04T00:00:00Z", cachedImportance: 2 }),
    summary("e", { surprise: "High", updatedAt: "2025-01-05T00:00:00Z", cachedImportance: 0 }),
  ];
  const ids = (sorted: m.ConceptSummary[]) => sorted.map((item) => item.conceptId).join("");

  it("sorts surprise ascending Low before Medium before High, unknown first, ties newest first", () => {
    expect(ids(m.sortSummaries(list, "surprise", "asc", "en"))).toBe("dbcea");
    expect(ids(m.sortSummaries(list, "surprise", "desc", "en"))).toBe("eacbd");
  });

  it("sorts importance and updates, equal values by the newer update", () => {
    expect(ids(m.sortSummaries(list, "importance", "desc", "en"))).toBe("bdcae");
    expect(ids(m.sortSummaries(list, "updated_at", "asc", "en"))).toBe("abcde");
  });

  it.each([
    [0, 25, { start: 1, end: 12, total: 25 }],
    [1, 25, { start: 13, end: 24, total: 25 }],
    [2, 25, { start: 25, end: 25, total: 25 }],
    [0, 0, { start: 0, end: 0, total: 0 }],
  ])("page %d of %d concepts reads %j", (page, total, expected) => {
    expect(m.pageSummary(page, total)).toEqual(expected);
  });

  it("clamps the page to the last one", () => {
    expect(m.clampPage(5, 25)).toBe(2);
    expect(m.clampPage(3, 0)).toBe(0);
    expect(m.pageItems([...Array(25).keys()], 2)).toEqual([24]);
  });

  it("sends trimmed tags and both search keys only when the search is not blank", () => {
    expect(m.topLevelArguments("  ", [" a ", " "], "surprise")).toEqual({ filterTags: ["a"], sortBy: "surprise" });
    expect(m.topLevelArguments(" graph ", [], "importance")).toEqual({ filterTags: [], sortBy: "importance", search: "graph", searchQuery: "graph" });
  });

  it("reads stored session values with their defaults", () => {
    expect(m.readStoredView("duplicates")).toBe("duplicates");
    expect(m.readStoredView("orphans")).toBe("browse");
    expect(m.readStoredExpanded(null)).toBe(true);
    expect(m.readStoredExpanded("false")).toBe(false);
  });

  it("toggles a tag at the end of the selection", () => {
    expect(m.toggleTag(["a"], "b")).toEqual(["a", "b"]);
    expect(m.toggleTag(["a", "b"], "a")).toEqual(["b"]);
  });
});

describe("relative update time", () => {
  const now = new Date(2025, 5, 20, 15, 0);
  it.each([
    [new Date(2025, 5, 20, 1, 0), "today"],
    [new Date(2025, 5, 19, 23, 0), "yesterday"],
    [new Date(2025, 5, 16, 9, 0), "this week"],
    [new Date(2025, 5, 1, 9, 0), "this month"],
    [new Date(2025, 1, 3, 9, 0), "Feb 3"],
    [new Date(2023, 1, 3, 9, 0), "2023"],
  ])("%s reads %s", (date, expected) => {
    expect(m.relativeUpdated(date.toISOString(), "en", now)).toBe(expected);
  });

  it("keeps a time that does not parse", () => {
    expect(m.relativeUpdated("soon", "en", now)).toBe("soon");
  });
});

describe("concept record reader", () => {
  const valid = {
    canonicalId: "a",
    mergedFrom: [{ old_id: "old", mergedAt: null }],
    name: "A",
    description: "",
    body: "## Definition\nText\n",
    level: "Idea",
    relatedConceptIds: [],
    tags: ["x"],
    annotations: [{ annotationId: 1, text: "t", status: "pending", createdAt: "2025", resolvedAt: null }],
    cachedImportance: 1.5,
    isCore: false,
    surprise: "Medium",
    createdAt: "2025",
    updatedAt: "2025",
  };

  it("defaults the current and display importance and the merge names", () => {
    const concept = m.readConcept(valid);
    expect(concept.currentImportance).toBe(1.5);
    expect(concept.displayImportance).toBe(1.5);
    expect(concept.mergedFrom).toEqual([{ oldId: "old", oldName: "old", mergedAt: null, rationale: null }]);
    expect(m.readConcept({ ...valid, canonicalId: undefined, mergedFrom: null, current_importance: 2 })).toMatchObject({
      canonicalId: null,
      mergedFrom: [],
      currentImportance: 2,
      displayImportance: 2,
    });
  });

  it.each([
    ["name", { name: 3 }],
    ["tags", { tags: [1] }],
    ["annotation status", { annotations: [{ ...valid.annotations[0], status: "done" }] }],
    ["isCore", { isCore: "no" }],
    ["merge entry", { mergedFrom: [{ oldName: "x" }] }],
    ["display importance", { displayImportance: "high" }],
  ])("rejects a bad %s", (_label, change) => {
    expect(() => m.readConcept({ ...valid, ...change })).toThrow("fetch_concept returned an invalid concept payload");
  });
});

describe("relationship, alias and source readers", () => {
  it("reads seven groups, missing ones empty, ids from any of three keys", () => {
    const groups = m.readRelationships({
      broader: [{ id: "p", name: "P" }],
      similar_to: [{ concept_id: "s", name: "S", confidence: 0.4, evidence: "e" }],
      relatedTo: null,
    });
    expect(groups.broader).toEqual([{ conceptId: "p", name: "P", description: "", confidence: null, evidence: null }]);
    expect(groups.similarTo[0]).toMatchObject({ conceptId: "s", confidence: 0.4, evidence: "e" });
    expect(groups.relatedTo).toEqual([]);
    expect(m.hasRelationships(m.emptyRelationships())).toBe(false);
    expect(() => m.readRelationships({ broader: {} })).toThrow("fetch_concept_relationships returned an invalid relationships payload");
    expect(() => m.readRelationships({ broader: [{ name: "P" }] })).toThrow("fetch_concept_relationships returned an invalid relationships payload");
  });

  it("reads alias replies as lists or keyed objects", () => {
    expect(m.readAliasResolutions(["a", "z"], ["a", "b"])).toEqual([
      { requestedId: "a", resolvedId: "a", status: "canonical" },
      { requestedId: "b", resolvedId: "z", status: "alias" },
    ]);
    expect(m.readAliasResolutions([{ requested_id: "b", canonical_id: "z", status: "alias" }, { resolvedId: null }], ["b", "c"])).toEqual([
      { requestedId: "b", resolvedId: "z", status: "alias" },
      { requestedId: "c", resolvedId: null, status: "missing" },
    ]);
    expect(m.readAliasResolutions({ b: { resolvedId: "z", status: "alias" } }, ["a", "b"])).toEqual([
      { requestedId: "a", resolvedId: "a", status: "canonical" },
      { requestedId: "b", resolvedId: "z", status: "alias" },
    ]);
    expect(() => m.readAliasResolutions(7, ["a"])).toThrow("resolve_concept_aliases returned an invalid alias payload");
  });

  it("reads source summaries and rejects unknown types", () => {
    const [source] = m.readSourceSummaries([{ sourceId: "s", sourceType: "WebSnapshot", title: null, filePath: "notes/a.md", folderPath: null }]);
    expect(source).toEqual({ sourceId: "s", sourceType: "WebSnapshot", title: null, filePath: "notes/a.md", folderPath: null });
    expect(() => m.readSourceSummaries({})).toThrow("list_data_source_summaries returned an invalid payload list");
    expect(() => m.readSourceSummaries([{ sourceId: "s", sourceType: "Photo", filePath: "x" }])).toThrow(
      "list_data_source_summaries returned an invalid summary entry",
    );
    expect(m.uniqueIds([" a ", "", "b", "a"])).toEqual(["a", "b"]);
  });
});

describe("page edits", () => {
  it.each([
    ["High", "Medium"],
    ["Medium", "Low"],
    ["Low", "High"],
    ["whatever", "High"],
  ])("surprise %s cycles to %s", (from, to) => {
    expect(m.nextSurprise(from)).toBe(to);
  });

  it("splits a tag draft at commas, trimmed, without empties and repeats", () => {
    expect(m.draftTags("a, b, a, , c")).toEqual(["a", "b", "c"]);
    expect(m.draftTags(" , ")).toEqual([]);
  });

  it("adds missing tags in order and removes the given ones", () => {
    expect(m.applyTagChange(["x", "a"], "add", ["a", "b"])).toEqual(["x", "a", "b"]);
    expect(m.applyTagChange(["x", "a"], "remove", ["a"])).toEqual(["x"]);
  });

  it.each([
    ["validation.request.invalid", "Tag changes could not be saved. (validation.request.invalid)"],
    ["Disk is full", "Disk is full"],
    ["", "Tag changes could not be saved."],
    [new Error("  "), "Tag changes could not be saved."],
  ])("shows the failure %j as %s", (error, shown) => {
    expect(m.shownFailure(error, "Tag changes could not be saved.")).toBe(shown);
  });
});

describe("failure lines", () => {
  it.each([
    [null, "Failed to load the wiki concept."],
    ["validation.request.invalid", "Failed to load the wiki concept. (validation.request.invalid)"],
    ["fetch_concept returned an invalid concept payload", "fetch_concept returned an invalid concept payload"],
  ])("a load failure %j reads %s", (detail, line) => {
    expect(m.failureLine(detail, "Failed to load the wiki concept.")).toBe(line);
  });

  it.each([
    [null, "The latest Core snapshot could not be fetched."],
    ["infrastructure.unexpected", "The latest Core snapshot could not be fetched. (infrastructure.unexpected)"],
    ["Database is locked", "The latest Core snapshot could not be fetched. Database is locked"],
  ])("the core failure %j reads %s", (detail, line) => {
    expect(m.appendFailure("The latest Core snapshot could not be fetched.", detail)).toBe(line);
  });
});
