#include "scoring/application/evaluate_core.hpp"

#include <algorithm>

#include "scoring/application/support.hpp"

namespace qv::scoring {

using shared::Result;
using shared::Timestamp;

CoreSnapshotHook no_core_snapshot_hook() {
  return [](shared::sqlite::Connection&, const std::vector<ConceptScore>&, const CoreRegistryRecord&) -> Result<void> {
    return {};
  };
}

Result<std::vector<ConceptScoreRecord>> persist_core_snapshot(shared::sqlite::Connection& connection,
                                                              std::vector<ConceptScore> scores,
                                                              const CoreRegistryRecord& registry,
                                                              const CoreSnapshotHook& hook) {
  if (hook) QV_TRY(hook(connection, scores, registry));
  std::vector<ConceptScoreRecord> records;
  records.reserve(scores.size());
  for (auto& score : scores) records.push_back(std::move(score).take_record());
  QV_TRY(save_score_records(connection, records));
  // Rows of active concepts were all just written; this reaches the others only.
  QV_TRY(demote_stale_core_rows(connection, registry.updated_at));
  QV_TRY(save_core_registry(connection, registry));
  return records;
}

Result<ReevaluateCoreOutcome> reevaluate_core(Timestamp evaluated_at, const shared::AppDatabase& database,
                                              const ScoringParameters& parameters) {
  return database.with_transaction([&](shared::sqlite::Connection& connection) -> Result<ReevaluateCoreOutcome> {
    const auto active = QV_TRY(list_active_metadata(connection));
    auto records = QV_TRY(list_score_records(connection));
    // A prune changes only concepts over the limit. The pass that derives the
    // strengths counts them too, so the logs are read once where none is over
    // the limit, which is nearly always; after a prune they are read again.
    auto counted = QV_TRY(compute_all_retrieval_strengths_and_count(connection, evaluated_at, parameters.act_r_decay,
                                                                    kReferenceLogsKeptPerConcept));
    bool pruned = false;
    for (const auto& record : records) {
      if (!counted.concepts_over_limit.contains(record.concept_id)) continue;
      QV_TRY(prune_reference_logs_for_concept(connection, record.concept_id, kReferenceLogsKeptPerConcept));
      pruned = true;
    }
    if (pruned) {
      counted.strengths = compute_all_retrieval_strengths(connection, evaluated_at, parameters.act_r_decay);
    }
    const auto strengths = QV_TRY(std::move(counted.strengths));
    auto scores = QV_TRY(scores_of_active_concepts(std::move(records), active));
    for (auto& score : scores) {
      const auto found = strengths.find(score.record().concept_id);
      const auto strength = found == strengths.end() ? std::nullopt : std::optional<double>(found->second);
      QV_TRY(recalculate_cached_importance(score, strength, parameters.weights, evaluated_at));
    }
    const auto registry = QV_TRY(fetch_core_registry(connection));
    auto rebuilt = QV_TRY(rebuild_core_membership(scores, registry, evaluated_at));
    const auto written =
        QV_TRY(persist_core_snapshot(connection, std::move(scores), rebuilt.registry, no_core_snapshot_hook()));
    ReevaluateCoreOutcome outcome;
    outcome.reevaluated_concept_ids.reserve(written.size());
    for (const auto& record : written) outcome.reevaluated_concept_ids.push_back(record.concept_id);
    outcome.core_concept_ids = std::move(rebuilt.core_concept_ids);
    outcome.used_core_tokens = rebuilt.registry.used_tokens;
    return outcome;
  });
}

}  // namespace qv::scoring
