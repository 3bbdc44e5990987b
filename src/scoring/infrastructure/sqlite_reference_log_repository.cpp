/*
 * Answers reference log queries and changes by borrowing a database connection for the length of a
 * call and handing it to the shared scoring statements. A connection that cannot be had is
 * returned as the error before any statement runs. The object holds no state beyond its reference
 * to the database, so calls do not depend on each other or on their order.
 */
#include "scoring/infrastructure/sqlite_reference_log_repository.hpp"

#include "scoring/infrastructure/scoring_statements.hpp"

namespace qv::scoring {

using shared::ConceptId;
using shared::Result;

Result<ReferenceLogRecord> SqliteReferenceLogRepository::append(const ReferenceLogRecord& record) const {
  auto connection = QV_TRY(database_.connection());
  return append_reference_log(connection.get(), record);
}

Result<std::vector<ReferenceLogRecord>> SqliteReferenceLogRepository::list_for_concept(const ConceptId& id) const {
  auto connection = QV_TRY(database_.connection());
  return list_reference_logs(connection.get(), id);
}

Result<std::vector<ReferenceLogRecord>> SqliteReferenceLogRepository::list_viewed() const {
  auto connection = QV_TRY(database_.connection());
  return list_viewed_reference_logs(connection.get());
}

Result<std::optional<double>> SqliteReferenceLogRepository::compute_retrieval_strength(const ConceptId& id,
                                                                                       shared::Timestamp at,
                                                                                       double decay) const {
  auto connection = QV_TRY(database_.connection());
  // The qualifier is required: inside this member the bare name finds the member itself and hides
  // the free function.
  return scoring::compute_retrieval_strength(connection.get(), id, at, decay);
}

Result<std::unordered_map<ConceptId, double>> SqliteReferenceLogRepository::compute_all_retrieval_strengths(
    shared::Timestamp at, double decay) const {
  auto connection = QV_TRY(database_.connection());
  // Checked per concept, so a database without logs never rejects a decay.
  const auto strengths =
      QV_TRY(scoring::compute_all_retrieval_strengths(connection.get(), at, decay, DecayCheck::PerConcept));
  std::unordered_map<ConceptId, double> by_id;
  by_id.reserve(strengths.size());
  // The statement's keys are turned back into ConceptId one by one; the first that try_new refuses
  // fails the whole call, so a caller never gets a map with concepts silently left out.
  for (const auto& [id, strength] : strengths) by_id.emplace(QV_TRY(ConceptId::try_new(id)), strength);
  return by_id;
}

Result<void> SqliteReferenceLogRepository::prune_to_limit(const ConceptId& id, std::int64_t keep) const {
  auto connection = QV_TRY(database_.connection());
  return prune_reference_logs_for_concept(connection.get(), id.as_str(), keep);
}

}  // namespace qv::scoring
