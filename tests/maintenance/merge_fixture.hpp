/*
 * Seeds a workspace in which memory-palace absorbs method-of-loci, and renders the affected tables
 * as text so that tests can compare them before and after. SetUp creates the concepts through the
 * base fixture's helpers, adds the dependent rows with raw SQL, and finally records the candidate
 * pair that starts a merge. database_dump() reads those same tables back. Tests rely on the exact
 * ids, numbers and confidences here, so a changed seed value can change which pair merges or
 * whether an injected failure fires.
 */
#pragma once

// Two duplicate concepts with everything a merge moves: scores and use history,
// annotations, a revision thread waiting on a handoff, aliases pointing at the
// concept to be merged and relationships of every type.

#include "maintenance_fixture.hpp"

namespace qv::maintenance::test {

// Test classes derive from this and add their own way to call the merge. Rows on rote, learning,
// mnemonics and journey belong to neither half of the pair; they show whether a merge touches more
// than it should.
class MergeWorkspace : public MaintenanceWorkspace {
 protected:
  using Level = knowledge::ConceptLevel;

  // Concepts come first because the SQL below updates their rows and refers to their ids from the
  // other tables.
  void SetUp() override {
    add_concept({.id = "memory-palace",
                 .name = "Memory Palace",
                 .tags = {"memory", "method"},
                 .surprise = "Low",
                 .description = "Places hold what to recall"});
    // The tag " memory" has a leading space on purpose: after trimming it equals the canonical
    // page's "memory", so the merged tags are greek, memory and method with no repeat. The
    // surprise values and creation dates also differ, which makes it visible whose value was kept.
    add_concept({.id = "method-of-loci",
                 .name = "Method of Loci",
                 .tags = {" memory", "greek"},
                 .surprise = "High",
                 .created_at = "2025-01-02T00:00:00Z"});
    // The neighbours have different levels, so relationships of the merged concept reach a theme
    // and an example as well as concepts of the default level.
    add_concept({.id = "learning", .name = "Learning", .level = Level::Theme});
    add_concept({.id = "mnemonics", .name = "Mnemonics"});
    add_concept({.id = "journey", .name = "Journey", .level = Level::Example});
    add_concept({.id = "rote", .name = "Rote"});
    // These three are created as ordinary concepts and marked deleted in the SQL below; two of
    // them become aliases of method-of-loci, while gone has no alias.
    add_concept({.id = "gone", .name = "Gone"});
    add_concept({.id = "loci-old", .name = "Loci Old"});
    add_concept({.id = "loci-older", .name = "Loci Older"});
    // Used tokens start at 150, the 50 of method-of-loci plus the 100 of learning, the two core
    // rows; memory-palace has 40 but is not core. Once method-of-loci is replaced by
    // memory-palace, the relationships run into special cases: two narrower_than links to learning
    // coincide, the mnemonics links point both ways, and the related_to link between the pair
    // joins a concept to itself. The link from gone has a deleted end. Relationship ids contain
    // both ends, so a changed end no longer matches the old id.
    exec(R"sql(
      -- Two concepts merged into method-of-loci earlier.
      UPDATE concepts SET deleted_at = '2025-01-10T00:00:00+00:00' WHERE concept_id IN ('loci-old', 'loci-older', 'gone');
      INSERT INTO concept_aliases VALUES ('loci-old', 'method-of-loci', '2025-01-10T00:00:00+00:00');
      INSERT INTO concept_aliases VALUES ('loci-older', 'method-of-loci', '2025-01-10T00:00:00+00:00');

      INSERT INTO concept_scores VALUES ('memory-palace', 1.5, 0.8, '2025-02-01T00:00:00+00:00', 0, 40, '2025-02-01T00:00:00+00:00');
      INSERT INTO concept_scores VALUES ('method-of-loci', 0.5, 0.1, '2025-02-01T00:00:00+00:00', 1, 50, '2025-02-01T00:00:00+00:00');
      INSERT INTO concept_scores VALUES ('learning', 0.0, 0.3, '2025-02-01T00:00:00+00:00', 1, 100, '2025-02-01T00:00:00+00:00');
      INSERT INTO reference_logs (concept_id, event_type, referenced_at) VALUES
        ('memory-palace', 'Viewed', '2025-02-02T00:00:00+00:00'),
        ('method-of-loci', 'Mentioned', '2025-02-03T00:00:00+00:00'),
        ('method-of-loci', 'Linked', '2025-02-04T00:00:00+00:00'),
        ('method-of-loci', 'Viewed', '2025-02-05T00:00:00+00:00');
      UPDATE core_registry SET used_tokens = 150;

      INSERT INTO annotations (concept_id, text, status, created_at) VALUES
        ('memory-palace', 'on the canonical', 'pending', '2025-02-06T00:00:00+00:00'),
        ('method-of-loci', 'on the merged', 'pending', '2025-02-06T00:00:00+00:00');

      INSERT INTO revision_request_threads (id, concept_id, status, pending_handoff_id, created_at, updated_at)
        VALUES (1, 'memory-palace', 'awaiting_user', 7, '2025-02-07T00:00:00+00:00', '2025-02-07T00:00:00+00:00'),
               (2, 'method-of-loci', 'awaiting_user', NULL, '2025-02-07T00:00:00+00:00', '2025-02-07T00:00:00+00:00'),
               (3, 'rote', 'open', NULL, '2025-02-07T00:00:00+00:00', '2025-02-07T00:00:00+00:00');
      INSERT INTO revision_request_handoffs
        (id, thread_id, concept_id, applied_summary, rationale_summary, updated_body, proposed_by, status, created_at)
        VALUES (7, 1, 'memory-palace', 's', 'r', 'b', 'Assistant', 'pending', '2025-02-07T00:00:00+00:00'),
               (8, 2, 'method-of-loci', 's', 'r', 'b', 'Assistant', 'applied', '2025-02-07T00:00:00+00:00');

      INSERT INTO concept_relationships (id, from_id, to_id, relation_type, confidence, source_evidence, created_at, updated_at) VALUES
        ('memory-palace--narrower_than--learning', 'memory-palace', 'learning', 'narrower_than', NULL, 'kept evidence', '2025-01-05T00:00:00+00:00', '2025-01-05T00:00:00+00:00'),
        ('method-of-loci--narrower_than--learning', 'method-of-loci', 'learning', 'narrower_than', NULL, NULL, '2025-01-06T00:00:00+00:00', '2025-01-06T00:00:00+00:00'),
        ('memory-palace--narrower_than--mnemonics', 'memory-palace', 'mnemonics', 'narrower_than', NULL, NULL, '2025-01-05T00:00:00+00:00', '2025-01-05T00:00:00+00:00'),
        ('mnemonics--narrower_than--method-of-loci', 'mnemonics', 'method-of-loci', 'narrower_than', NULL, NULL, '2025-01-06T00:00:00+00:00', '2025-01-06T00:00:00+00:00'),
        ('method-of-loci--similar_to--mnemonics', 'method-of-loci', 'mnemonics', 'similar_to', NULL, 'alike', '2025-01-06T00:00:00+00:00', '2025-01-06T00:00:00+00:00'),
        ('journey--example_of--method-of-loci', 'journey', 'method-of-loci', 'example_of', NULL, NULL, '2025-01-06T00:00:00+00:00', '2025-01-06T00:00:00+00:00'),
        ('method-of-loci--example_of--learning', 'method-of-loci', 'learning', 'example_of', NULL, NULL, '2025-01-06T00:00:00+00:00', '2025-01-06T00:00:00+00:00'),
        ('method-of-loci--contrasts_with--rote', 'method-of-loci', 'rote', 'contrasts_with', NULL, 'opposite', '2025-01-06T00:00:00+00:00', '2025-01-06T00:00:00+00:00'),
        ('memory-palace--related_to--method-of-loci', 'memory-palace', 'method-of-loci', 'related_to', NULL, NULL, '2025-01-06T00:00:00+00:00', '2025-01-06T00:00:00+00:00'),
        ('gone--related_to--method-of-loci', 'gone', 'method-of-loci', 'related_to', NULL, NULL, '2025-01-06T00:00:00+00:00', '2025-01-06T00:00:00+00:00'),
        ('method-of-loci--duplicate_candidate--rote', 'method-of-loci', 'rote', 'duplicate_candidate', 0.5, NULL, '2025-01-06T00:00:00+00:00', '2025-01-06T00:00:00+00:00');
    )sql");
    // At 0.8666 this pair passes the 0.75 threshold but ranks below a pair added at 0.9, which a
    // test can use to have another pair handled first.
    add_candidate("memory-palace", "method-of-loci", 0.8666);
  }

  // The rows of every table a merge touches, in a stable order.
  std::vector<std::string> database_dump() const {
    // Each row starts with a literal such as 'score' or 'alias', so rows of different tables
    // cannot be confused in the flat list and a mismatch names its table.
    std::vector<std::string> dump;
    // Timestamps are selected where a merge may set them, so a row rewritten with equal values but
    // a new updated_at still counts as a change. Log and annotation rows show only their id and
    // concept, enough to see them move from one concept to the other. A table that a merge newly
    // writes to needs a query here, or the rollback tests will not notice its leftovers.
    for (const char* sql : {
             "SELECT 'concept', concept_id, description, tags, surprise, surprise_overridden, updated_at, deleted_at "
             "FROM concepts ORDER BY concept_id",
             "SELECT 'score', concept_id, storage_strength, cached_importance, cached_at, is_core, token_count, "
             "updated_at FROM concept_scores ORDER BY concept_id",
             "SELECT 'log', id, concept_id FROM reference_logs ORDER BY id",
             "SELECT 'core', used_tokens, updated_at FROM core_registry",
             "SELECT 'annotation', id, concept_id FROM annotations ORDER BY id",
             "SELECT 'thread', id, concept_id, status, pending_handoff_id, updated_at FROM revision_request_threads "
             "ORDER BY id",
             "SELECT 'handoff', id, concept_id, status FROM revision_request_handoffs ORDER BY id",
             "SELECT 'rel', id, from_id, to_id, relation_type, confidence, source_evidence, created_at, updated_at "
             "FROM concept_relationships ORDER BY id",
             "SELECT 'alias', alias_id, canonical_id, merged_at FROM concept_aliases ORDER BY alias_id",
             "SELECT 'history', id, canonical_id, merged_id, rationale, proposed_by, triggered_by, applied_at, "
             "archive_until, archive_status, archived_snapshot FROM concept_merge_history ORDER BY id",
         }) {
      // The rows come from a temporary vector that lives until the loop ends, so their strings can
      // be moved instead of copied.
      for (auto& row : rows(sql)) dump.push_back(std::move(row));
    }
    return dump;
  }
};

}  // namespace qv::maintenance::test
