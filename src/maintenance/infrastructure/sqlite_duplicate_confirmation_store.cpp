/*
 * Keeps track of which duplicate_candidate relationships have been judged in their present form.
 * Listing and recording share one rule: a row is settled while judged_at equals updated_at, so a
 * later write that changes updated_at brings it back to the list. The list offers the surest pairs
 * first, up to the limit, and the caller hands the saved relationship back to have its
 * confirmation recorded.
 */
#include "maintenance/infrastructure/sqlite_duplicate_confirmation_store.hpp"

#include "maintenance/infrastructure/maintenance_sql.hpp"

namespace qv::maintenance {

namespace sqlite = shared::sqlite;

namespace {

// The IS NULL test is needed beside the inequality, since in SQL a comparison with NULL is not
// true and a row never judged would drop out.
const std::string kListUnconfirmed =
    "SELECT r.from_id, r.to_id, r.confidence FROM concept_relationships r "
    "WHERE r.relation_type = 'duplicate_candidate' AND (r.judged_at IS NULL OR r.judged_at <> r.updated_at) AND " +
    active_concept_condition("r.from_id") + " AND " + active_concept_condition("r.to_id") +
    " ORDER BY r.confidence DESC, r.from_id ASC, r.to_id ASC LIMIT ?1";

// Matching updated_at against the saved relationship keeps a judgement from settling a row that
// was rewritten in the meantime.
constexpr const char* kConfirm =
    "UPDATE concept_relationships SET judged_at = updated_at "
    "WHERE id = ?1 AND relation_type = 'duplicate_candidate' AND updated_at = ?2";

}  // namespace

shared::Result<std::vector<UnconfirmedDuplicateCandidate>> SqliteDuplicateConfirmationStore::list_unconfirmed(
    std::size_t limit) const {
  auto connection = QV_TRY(database_.connection());
  auto statement = QV_TRY(
      sqlite::with_context(connection->prepare(kListUnconfirmed), "failed to prepare unconfirmed duplicate query"));
  QV_TRY(sqlite::with_context(statement.bind_all(static_cast<std::int64_t>(limit)),
                              "failed to query unconfirmed duplicate candidates"));
  std::vector<UnconfirmedDuplicateCandidate> candidates;
  while (QV_TRY(sqlite::with_context(statement.step(), "failed to query unconfirmed duplicate candidates"))) {
    candidates.push_back(
        UnconfirmedDuplicateCandidate{statement.column_text(0), statement.column_text(1), statement.column_double(2)});
  }
  return candidates;
}

shared::Result<bool> SqliteDuplicateConfirmationStore::record_confirmation(
    const knowledge::ConceptRelationship& saved) const {
  auto connection = QV_TRY(database_.connection());
  const std::int64_t changed =
      QV_TRY(sqlite::with_context(connection->execute(kConfirm, saved.id().as_str(), saved.updated_at().to_string()),
                                  "failed to record duplicate confirmation"));
  // False means no row matched: it is gone, has another type, or was written again since.
  return changed > 0;
}

}  // namespace qv::maintenance
