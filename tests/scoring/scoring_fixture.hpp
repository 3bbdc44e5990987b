/*
 * Gives the scoring tests a real SQLite database in a temporary directory, with helpers that
 * insert and read rows. The writing helpers go through execute and bypass the repositories, so a
 * test can store states and texts that the repositories would not write. Rows depend on each
 * other: a concept comes first, then its score, then its logs. Reads either query a connection
 * directly or, for a score, use the real repository.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scoring/domain/concept_score.hpp"
#include "scoring/infrastructure/sqlite_concept_score_repository.hpp"
#include "shared/infrastructure/app_database.hpp"
#include "support/temp_dir.hpp"

namespace qv::scoring::test {

// A migrated workspace database with helpers that write concept rows directly,
// the way the knowledge area and maintenance leave them.
class ScoringDatabase {
 public:
  ScoringDatabase() : database_(shared::AppDatabase::initialize(dir_ / ".system/quorvellin.db").value()) {}

  const shared::AppDatabase& database() const { return database_; }

  template <class... Values>
  void execute(const char* sql, const Values&... values) const {
    // ASSERT_TRUE leaves only this function, so after a failed statement the calling test records
    // the failure and carries on.
    auto connection = database_.connection().value();
    auto done = connection->execute(sql, values...);
    ASSERT_TRUE(done) << sql << ": " << done.error().message;
  }

  // Writes the concept alone. Code that needs a score row must call add_score as well.
  void add_concept(const std::string& id, const std::string& name = "Name",
                   std::optional<std::string> description = std::nullopt, const std::string& surprise = "Low") const {
    execute(
        "INSERT INTO concepts (concept_id, name, description, tags, surprise, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, '[]', ?4, '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')",
        id, name, description, surprise);
  }
  // Only marks the row; it stays in the table. An unknown id changes nothing and raises no
  // failure.
  void soft_delete(const std::string& id) const {
    execute("UPDATE concepts SET deleted_at = '2026-01-02T00:00:00+00:00' WHERE concept_id = ?1", id);
  }
  void alias(const std::string& alias_id, const std::string& canonical_id) const {
    execute("INSERT INTO concept_aliases (alias_id, canonical_id, merged_at) VALUES (?1, ?2, '2026-01-02T00:00:00Z')",
            alias_id, canonical_id);
  }
  // Records the merge in the history only and leaves the merged concept's own row untouched. The
  // merged id also serves as the id of the history row.
  void merge(const std::string& merged_id, const std::string& canonical_id) const {
    execute(
        "INSERT INTO concept_merge_history (id, canonical_id, merged_id, rationale, proposed_by, triggered_by, "
        "applied_at, archive_until, archived_snapshot) VALUES (?1, ?2, ?1, 'same', 'System', 'Manual', "
        "'2026-01-02T00:00:00Z', '2026-02-02T00:00:00Z', '{}')",
        merged_id, canonical_id);
  }
  // The parameters are not in column order: importance comes before storage here, but storage is
  // bound first below.
  void add_score(const std::string& id, double importance, std::int64_t tokens, bool is_core = false,
                 double storage = 0.0) const {
    execute(
        "INSERT INTO concept_scores (concept_id, storage_strength, cached_importance, cached_at, is_core, "
        "token_count, updated_at) VALUES (?1, ?2, ?3, '2026-01-01T00:00:00+00:00', ?4, ?5, "
        "'2026-01-01T00:00:00+00:00')",
        id, storage, importance, is_core, tokens);
  }
  // Event type and time are taken as raw text, so unreadable ones can be stored on purpose.
  void add_log(const std::string& id, const std::string& event_type, const std::string& at, double weight) const {
    execute(
        "INSERT INTO reference_logs (concept_id, event_type, retrieval_weight, referenced_at) "
        "VALUES (?1, ?2, ?3, ?4)",
        id, event_type, weight, at);
  }

  // Expects a query that gives at least one row with an integer in its first column.
  std::int64_t count(const char* sql) const {
    auto connection = database_.connection().value();
    auto statement = connection->prepare(sql).value();
    EXPECT_TRUE(statement.step().value()) << sql;
    return statement.column_int64(0);
  }
  // The weights of a concept's logs, oldest first.
  std::vector<double> log_weights(const std::string& id) const {
    // Age here means row id; referenced_at plays no part in the order.
    auto connection = database_.connection().value();
    auto statement =
        connection->prepare("SELECT retrieval_weight FROM reference_logs WHERE concept_id = ?1 ORDER BY id").value();
    EXPECT_TRUE(statement.bind_all(id));
    std::vector<double> weights;
    while (statement.step().value()) weights.push_back(statement.column_double(0));
    return weights;
  }
  // Empty when the concept has no score row; an id that is not a valid concept id throws.
  std::optional<ConceptScoreRecord> score(const std::string& id) const {
    return SqliteConceptScoreRepository(database_).find_by_concept_id(shared::ConceptId::try_new(id).value()).value();
  }

 private:
  // Must stay above database_: members are built in this order, and the database file is opened
  // inside this directory.
  qv::test::TempDir dir_;
  shared::AppDatabase database_;
};

// Decay 0.5, retrieval weight 0.6, storage weight 0.3.
inline ScoringParameters default_parameters() {
  return ScoringParameters::from_settings(0.5, 0.6, 0.3).value();
}

}  // namespace qv::scoring::test
