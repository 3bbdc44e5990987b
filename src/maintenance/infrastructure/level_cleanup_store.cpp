/*
 * Counts level problems among the active concepts, lists those concepts for a level judgement and
 * writes judged levels back. Time passes between the listing and the write, so each change carries
 * the level it was judged from, and update_levels writes only where the stored level still equals
 * it. The diagnostics are fixed SQL texts that all run through query_count. The counts and the
 * list only read; the write runs in one transaction.
 */
#include "maintenance/infrastructure/level_cleanup_store.hpp"

#include "maintenance/infrastructure/maintenance_run_active_concepts.hpp"
#include "shared/infrastructure/column_conversions.hpp"
#include "shared/infrastructure/sqlite.hpp"

namespace qv::maintenance {

namespace {

namespace sqlite = shared::sqlite;

// Shared by all three diagnostics, so a failed example or parent count starts with this text too.
constexpr std::string_view kCountFailure = "failed to query thin concept diagnostics";

// Ideas and Examples with a very short description and no relationship to another active concept.
constexpr std::string_view kThinConceptsSql =
    "SELECT COUNT(*) FROM concepts c WHERE " QV_ACTIVE_CONCEPT("c") " AND c.level IN ('Idea', 'Example')"
    " AND " QV_TRIMMED_DESCRIPTION_LENGTH("c") " < 40"
    " AND NOT EXISTS (SELECT 1 FROM concept_relationships r JOIN concepts o ON o.concept_id = r.to_id"
    "   WHERE r.from_id = c.concept_id AND o.concept_id <> c.concept_id AND " QV_ACTIVE_CONCEPT("o") ")"
    " AND NOT EXISTS (SELECT 1 FROM concept_relationships r JOIN concepts o ON o.concept_id = r.from_id"
    "   WHERE r.to_id = c.concept_id AND o.concept_id <> c.concept_id AND " QV_ACTIVE_CONCEPT("o") ")";

// Examples with a short description that are an example of an active Theme or Idea.
constexpr std::string_view kExampleFoldSql =
    "SELECT COUNT(*) FROM concepts c WHERE " QV_ACTIVE_CONCEPT("c") " AND c.level = 'Example'"
    " AND " QV_TRIMMED_DESCRIPTION_LENGTH("c") " < 80"
    " AND EXISTS (SELECT 1 FROM concept_relationships r JOIN concepts o ON o.concept_id = r.to_id"
    "   WHERE r.from_id = c.concept_id AND r.relation_type = 'example_of' AND o.level IN ('Theme', 'Idea')"
    "   AND " QV_ACTIVE_CONCEPT("o") ")";

// Ideas and Examples without a parent that are related or similar to an active Theme or Idea.
constexpr std::string_view kParentSuggestionsSql =
    "SELECT COUNT(*) FROM concepts c WHERE " QV_ACTIVE_CONCEPT("c") " AND c.level IN ('Idea', 'Example')"
    " AND (EXISTS (SELECT 1 FROM concept_relationships r JOIN concepts o ON o.concept_id = r.to_id"
    "   WHERE r.from_id = c.concept_id AND r.relation_type IN ('related_to', 'similar_to')"
    "   AND o.level IN ('Theme', 'Idea') AND " QV_ACTIVE_CONCEPT("o") ")"
    "  OR EXISTS (SELECT 1 FROM concept_relationships r JOIN concepts o ON o.concept_id = r.from_id"
    "   WHERE r.to_id = c.concept_id AND r.relation_type IN ('related_to', 'similar_to')"
    "   AND o.level IN ('Theme', 'Idea') AND " QV_ACTIVE_CONCEPT("o") "))"
    " AND NOT EXISTS (SELECT 1 FROM concept_relationships r JOIN concepts o ON o.concept_id = r.to_id"
    "   WHERE r.from_id = c.concept_id AND r.relation_type IN ('narrower_than', 'example_of')"
    "   AND " QV_ACTIVE_CONCEPT("o") ")";

// The column order is a contract with list_active_concepts, which reads them by index: 0 id, 1
// level, 2 description, 3 tags. Sorting by id gives the same order on each run over the same rows.
constexpr std::string_view kActiveConceptsSql =
    "SELECT c.concept_id, c.level, c.description, c.tags FROM concepts c WHERE " QV_ACTIVE_CONCEPT(
        "c") " ORDER BY c.concept_id ASC";

// The deleted_at condition keeps a deleted row from being changed; its parameters are bound by
// position as level, time and id.
constexpr std::string_view kUpdateLevelSql =
    "UPDATE concepts SET level = ?1, updated_at = ?2 WHERE concept_id = ?3 AND deleted_at IS NULL";
// Has the same row condition as the update, so a row found by this query is one the update can
// reach.
constexpr std::string_view kCurrentLevelSql = "SELECT level FROM concepts WHERE concept_id = ?1 AND deleted_at IS NULL";

// For rows that SQLite delivered but whose id, level or tags do not parse.
shared::DomainError row_failure(const shared::DomainError& error) {
  return shared::DomainError::infrastructure("failed to decode level judgement concept row: " + error.message());
}

}  // namespace

// Expects a statement without parameters whose first column is the count. A failure to connect,
// prepare or step is returned under the same context text.
shared::Result<std::uint64_t> query_count(const shared::AppDatabase& database, std::string_view sql) {
  auto connection = database.connection();
  if (!connection) {
    return std::unexpected(
        shared::DomainError::infrastructure(std::string(kCountFailure) + ": " + connection.error().message()));
  }
  auto statement = QV_TRY(sqlite::with_context((*connection)->prepare(sql), "{}", kCountFailure));
  const bool has_row = QV_TRY(sqlite::with_context(statement.step(), "{}", kCountFailure));
  const std::int64_t count = has_row ? statement.column_int64(0) : 0;
  // A negative value is raised to 0 before the cast, because -1 as an unsigned 64-bit number would
  // be 18446744073709551615.
  return static_cast<std::uint64_t>(count < 0 ? 0 : count);
}

// The first count that fails ends the call, so no partial diagnostics are returned. Over the same
// rows, an Example counted as a fold candidate is in neither other count: its example_of link to
// an active Theme or Idea means that it is not thin and already has a parent.
shared::Result<LevelDiagnostics> SqliteLevelCleanupStore::count_diagnostics() const {
  LevelDiagnostics diagnostics;
  diagnostics.thin_concepts = QV_TRY(query_count(database_, kThinConceptsSql));
  diagnostics.example_fold_candidates = QV_TRY(query_count(database_, kExampleFoldSql));
  diagnostics.parent_suggestions = QV_TRY(query_count(database_, kParentSuggestionsSql));
  return diagnostics;
}

shared::Result<std::vector<LevelJudgementConcept>> SqliteLevelCleanupStore::list_active_concepts() const {
  auto connection = QV_TRY(database_.connection());
  auto statement = QV_TRY(
      sqlite::with_context(connection->prepare(kActiveConceptsSql), "failed to prepare level judgement concept query"));
  std::vector<LevelJudgementConcept> concepts;
  // The query starts running at the first step, so an error there is reported as a failed query
  // and one at a later step as a failed row.
  bool first = true;
  while (true) {
    auto stepped = statement.step();
    if (!stepped) {
      return std::unexpected(sqlite::to_domain_error(
          first ? "failed to query level judgement concepts" : "failed to decode level judgement concept row",
          stepped.error()));
    }
    first = false;
    if (!*stepped) break;
    // One row that does not parse fails the whole list instead of being skipped, so the judgement
    // is not made on a silently shortened set.
    auto id = shared::ConceptId::try_new(statement.column_text_view(0));
    if (!id) return std::unexpected(row_failure(id.error()));
    auto level = knowledge::ConceptLevel::try_from_str(statement.column_text_view(1));
    if (!level) return std::unexpected(row_failure(level.error()));
    // A NULL column is passed on as nullopt, which keeps it distinct from a stored empty text.
    auto tags = shared::deserialize_string_list(
        statement.column_is_null(3) ? std::nullopt : std::optional<std::string_view>(statement.column_text_view(3)),
        "concept tags");
    if (!tags) return std::unexpected(row_failure(tags.error()));
    concepts.push_back(
        LevelJudgementConcept{std::move(*id), *level, statement.column_optional_text(2), std::move(*tags)});
  }
  return concepts;
}

// Each change ends in one of three ways. With Idea shown and Theme judged, a row still at Idea is
// updated and counted in changed, a row now at Example is left alone and its id goes to kept, and
// a row that is gone or deleted appears in neither.
shared::Result<LevelUpdateOutcome> SqliteLevelCleanupStore::update_levels(const std::vector<LevelChange>& changes,
                                                                          shared::Timestamp updated_at) const {
  // Formatted once, so all rows changed by this call carry the same updated_at.
  const std::string updated_text = updated_at.to_string();
  // The check and the update share one transaction, so no other writer can change the level
  // between them. Any error leaves the callback at once and is handed to with_transaction in place
  // of an outcome.
  return database_.with_transaction([&](sqlite::Connection& connection) -> shared::Result<LevelUpdateOutcome> {
    LevelUpdateOutcome outcome;
    for (const LevelChange& change : changes) {
      auto current = QV_TRY(sqlite::with_context(connection.prepare(kCurrentLevelSql), "failed to read concept level"));
      QV_TRY(sqlite::with_context(current.bind_all(change.concept_id.as_str()), "failed to read concept level"));
      if (!QV_TRY(sqlite::with_context(current.step(), "failed to read concept level"))) continue;
      // A level word that does not parse was not what the model was shown either.
      const auto level = knowledge::ConceptLevel::try_from_str(current.column_text_view(0));
      // Also covers a concept listed twice: if the first change moved it from Idea to Theme, the
      // second, also shown Idea, now reads Theme and is kept.
      if (!level || *level != change.shown) {
        outcome.kept.push_back(change.concept_id);
        continue;
      }
      // Adds what execute reports for the update, not a fixed 1, so changed follows the
      // statement's own result.
      outcome.changed += static_cast<std::uint64_t>(QV_TRY(sqlite::with_context(
          connection.execute(kUpdateLevelSql, change.level.as_str(), updated_text, change.concept_id.as_str()),
          "failed to update concept level")));
    }
    return outcome;
  });
}

}  // namespace qv::maintenance
