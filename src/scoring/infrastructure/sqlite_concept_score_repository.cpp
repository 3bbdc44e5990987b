/*
 * Passes score reads and writes to the shared statement functions, each on a connection taken from
 * the database for that call. If no connection can be had, QV_TRY returns that error before a
 * statement runs.
 */
#include "scoring/infrastructure/sqlite_concept_score_repository.hpp"

#include "scoring/infrastructure/scoring_statements.hpp"

namespace qv::scoring {

using shared::Result;

Result<void> SqliteConceptScoreRepository::save(const ConceptScoreRecord& record) const {
  auto connection = QV_TRY(database_.connection());
  return save_score_record(connection.get(), record);
}

Result<std::optional<ConceptScoreRecord>> SqliteConceptScoreRepository::find_by_concept_id(
    const shared::ConceptId& id) const {
  auto connection = QV_TRY(database_.connection());
  return find_score_record(connection.get(), id);
}

Result<std::vector<ConceptScoreRecord>> SqliteConceptScoreRepository::list_all() const {
  return list_scores(Rows::All);
}

Result<std::vector<ConceptScoreRecord>> SqliteConceptScoreRepository::list_core() const {
  return list_scores(Rows::CoreOfActiveConcepts);
}

// Both listings come here, so they differ only in the statement chosen: Rows::All also returns
// rows of inactive concepts, the other value only core rows of active ones.
Result<std::vector<ConceptScoreRecord>> SqliteConceptScoreRepository::list_scores(Rows rows) const {
  auto connection = QV_TRY(database_.connection());
  return rows == Rows::All ? list_score_records(connection.get()) : list_core_score_records(connection.get());
}

}  // namespace qv::scoring
