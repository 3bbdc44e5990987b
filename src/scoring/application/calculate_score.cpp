/*
 * Records one use of a concept, then brings the scores of the active concepts and the core set
 * into line with it. The order matters: the score row must exist before the log entry, the entry
 * before the retrieval strengths are computed, and the new importances before the core set is
 * rebuilt from them. One time, that of the use, serves every step, and the result is built from
 * the records the snapshot wrote.
 */
#include "scoring/application/calculate_score.hpp"

#include <fmt/format.h>

#include "scoring/application/store_in_transaction.hpp"

namespace qv::scoring {

using shared::DomainError;
using shared::Result;

Result<ScoreUpdateOutcome> update_concept_score_in_transaction_with_hooks(shared::sqlite::Connection& connection,
                                                                          ScoreUpdateRequest request,
                                                                          const ScoringParameters& parameters,
                                                                          const CoreSnapshotHook& hook) {
  const auto store = scoring_store_in_transaction(connection);
  // Refers into `request`, which must therefore not be moved from in this function.
  const auto& concept_id = request.concept_id;
  const auto at = request.occurred_at;
  const auto concept_row = QV_TRY(store->find_active_metadata(concept_id));
  if (!concept_row) {
    return std::unexpected(DomainError::validation(fmt::format("concept '{}' was not found", concept_id.as_str())));
  }
  // The concept actually used must have a valid level; the others are read leniently below.
  const auto surprise = QV_TRY(SurpriseLevel::try_from_str(concept_row->surprise));

  // The log refers to the score row, so the row must exist first.
  if (!QV_TRY(store->find_score(concept_id))) {
    // Starts from zero because the increment for this first use is added in the loop below, as for
    // any later use.
    ConceptScoreRecord created{
        concept_id.as_str(), 0.0, 0.0, at, false, concept_token_count(concept_row->name, concept_row->description), at};
    const auto checked = QV_TRY(ConceptScore::from_record(std::move(created), surprise));
    QV_TRY(store->save_score(checked.record()));
  }

  // Counted before the append, so the present view is left out: the third view of a UTC day passes
  // 2. Other event types pass 0.
  std::int64_t views_that_day = 0;
  if (request.event_type == ReferenceEventType::Viewed) {
    views_that_day = QV_TRY(store->count_logs_on_utc_date(concept_id, ReferenceEventType::Viewed, at));
  }
  QV_TRY(store->append_log(ReferenceLogRecord{std::nullopt, concept_id, request.event_type,
                                              request.event_type.retrieval_weight(views_that_day), at}));

  const auto active = QV_TRY(store->list_active_metadata());
  const auto strengths = QV_TRY(store->compute_all_retrieval_strengths(at, parameters.act_r_decay));
  // Read again after the possible insert, so that a concept used for the first time is scored too.
  auto scores = QV_TRY(scores_of_active_concepts(QV_TRY(store->list_scores()), active));
  for (auto& score : scores) {
    if (score.record().concept_id == concept_id.as_str()) {
      score.add_storage_strength(request.event_type.storage_increment(), at);
    }
    // A concept without a computed strength passes an empty optional, not 0, so the recalculation
    // can tell the two apart.
    const auto found = strengths.find(score.record().concept_id);
    const auto strength = found == strengths.end() ? std::nullopt : std::optional<double>(found->second);
    QV_TRY(recalculate_cached_importance(score, strength, parameters.weights, at));
  }

  const auto registry = QV_TRY(store->fetch_core_registry());
  auto rebuilt = QV_TRY(rebuild_core_membership(scores, registry, at));
  const auto written = QV_TRY(persist_core_snapshot(connection, std::move(scores), rebuilt.registry, hook));
  return score_update_outcome_from_records(concept_id.as_str(), written, std::move(rebuilt.core_concept_ids),
                                           rebuilt.registry.used_tokens);
}

Result<ScoreUpdateOutcome> update_concept_score(const shared::AppDatabase& database, ScoreUpdateRequest request,
                                                const ScoringParameters& parameters) {
  return database.with_transaction([&](shared::sqlite::Connection& connection) {
    // Moves `request` out of the enclosing scope, so this body can run only once with a usable
    // request.
    return update_concept_score_in_transaction_with_hooks(connection, std::move(request), parameters,
                                                          no_core_snapshot_hook());
  });
}

Result<ScoreUpdateOutcome> score_update_outcome_from_records(const std::string& concept_id,
                                                             const std::vector<ConceptScoreRecord>& records,
                                                             std::vector<std::string> core_concept_ids,
                                                             std::int64_t used_core_tokens) {
  for (const auto& record : records) {
    if (record.concept_id != concept_id) continue;
    return ScoreUpdateOutcome{
        concept_id,    std::move(core_concept_ids), record.storage_strength, record.cached_importance, used_core_tokens,
        record.is_core};
  }
  // The concept was found earlier, so a missing record counts as an infrastructure error, not as
  // bad input.
  return std::unexpected(
      DomainError::infrastructure(fmt::format("updated concept score '{}' was not persisted", concept_id)));
}

}  // namespace qv::scoring
