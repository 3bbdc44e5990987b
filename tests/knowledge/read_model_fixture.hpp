/*
 * Adds helpers that insert or update one row at a time in the concept, relationship, score, alias
 * and merge history tables, all through one SQL helper on the workspace database. Columns a helper
 * does not offer get fixed values, so tests compare against known times. Values are written as
 * given, without the checks of the domain types.
 */
#pragma once

// Rows for the read-side tests, written straight into the workspace database so
// that every case can hold exactly the rows it needs (deleted, merged and
// aliased concepts, links, scores) without the write paths in the way.

#include <optional>
#include <string>

#include "knowledge_fixture.hpp"

namespace qv::knowledge::test {

class ReadModelWorkspace : public KnowledgeWorkspace {
 protected:
  // Text goes into the columns unchanged, so a value must already be in its stored form: tags as a
  // JSON array, times as full text with an offset. A test sets only the fields it cares about.
  struct Row {
    std::string level = "Idea";
    std::string tags = "[]";
    std::string surprise = "Medium";
    std::string updated_at = "2025-01-02T00:00:00+00:00";
    std::optional<std::string> description = std::nullopt;
  };

  void concept_row(const std::string& id, const std::string& name, Row row) {
    sql("INSERT INTO concepts (concept_id, name, level, description, tags, surprise, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, '2025-01-01T00:00:00+00:00', ?7)",
        id, name, row.level, row.description, row.tags, row.surprise, row.updated_at);
  }
  // An overload, because common compilers refuse Row{} as a default argument while the enclosing
  // class is still incomplete and Row has member defaults.
  void concept_row(const std::string& id, const std::string& name) { concept_row(id, name, Row{}); }

  void link(const std::string& from, const std::string& to, const std::string& type,
            std::optional<double> confidence = std::nullopt,
            const std::string& created_at = "2025-01-03T00:00:00+00:00",
            std::optional<std::string> evidence = std::nullopt) {
    // The id is put together from the ends and the type: a link from a to b of type related_to
    // gets "a--related_to--b". The same link added twice gets the same id. Parameter 6 fills both
    // times.
    sql("INSERT INTO concept_relationships (id, from_id, to_id, relation_type, confidence, source_evidence, "
        "created_at, updated_at) VALUES (?1 || '--' || ?3 || '--' || ?2, ?1, ?2, ?3, ?4, ?5, ?6, ?6)",
        from, to, type, confidence, evidence, created_at);
  }

  void score(const std::string& id, double importance, bool is_core = false, double storage = 0.0,
             std::int64_t tokens = 1) {
    // The values are bound in column order, with storage before importance, which is not the order
    // of the arguments.
    sql("INSERT INTO concept_scores (concept_id, storage_strength, cached_importance, cached_at, is_core, "
        "token_count, updated_at) VALUES (?1, ?2, ?3, '2025-01-01T00:00:00+00:00', ?4, ?5, "
        "'2025-01-01T00:00:00+00:00')",
        id, storage, importance, is_core, tokens);
  }

  void mark_deleted(const std::string& id) {
    // Sets only the deletion time and leaves updated_at alone. An id without a row changes nothing
    // and raises no error.
    sql("UPDATE concepts SET deleted_at = '2025-02-01T00:00:00+00:00' WHERE concept_id = ?1", id);
  }
  void alias(const std::string& alias_id, const std::string& canonical_id,
             const std::string& merged_at = "2025-03-01T00:00:00+00:00") {
    sql("INSERT INTO concept_aliases (alias_id, canonical_id, merged_at) VALUES (?1, ?2, ?3)", alias_id, canonical_id,
        merged_at);
  }
  // A merge history row; a purged one has no snapshot.
  void merge_history(const std::string& merged_id, const std::string& canonical_id, bool purged = false,
                     std::optional<std::string> snapshot = std::string(R"({"name":"Old Name"})"),
                     const std::string& applied_at = "2025-03-02T00:00:00+00:00") {
    // The row id is "merge-" plus the merged id, so it is the same for each merge of one concept.
    // A purged row drops the snapshot even when one is passed.
    sql("INSERT INTO concept_merge_history (id, canonical_id, merged_id, rationale, proposed_by, triggered_by, "
        "applied_at, archive_until, archive_status, archived_snapshot) "
        "VALUES ('merge-' || ?1, ?2, ?1, 'same idea', 'System', 'Manual', ?3, '2026-01-01T00:00:00+00:00', ?4, ?5)",
        merged_id, canonical_id, applied_at, purged ? "Purged" : "Pending",
        purged ? std::nullopt : std::move(snapshot));
  }

  // Returns void because ASSERT_TRUE needs it. A failed statement marks the test as failed but
  // leaves only this helper, so the calling test runs on.
  template <class... Values>
  void sql(const char* statement, const Values&... values) {
    auto connection = database_.connection().value();
    auto done = connection->execute(statement, values...);
    ASSERT_TRUE(done.has_value()) << statement << ": " << done.error().message;
  }
};

}  // namespace qv::knowledge::test
