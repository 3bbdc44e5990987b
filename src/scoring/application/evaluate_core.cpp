/*
 * Re-scores the stored concepts and saves the result together with the core set chosen from it.
 * reevaluate_core opens one transaction, in which it reads the score rows, trims long logs,
 * derives retrieval strengths, recomputes each importance and rebuilds the core membership. It
 * then hands the scores to persist_core_snapshot, which works on a connection passed in, so the
 * writes join the transaction that the caller already holds. QV_TRY passes on the first error of a
 * step, and the steps after it are not run.
 */
#include "scoring/application/evaluate_core.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "scoring/application/store_in_transaction.hpp"
#include "shared/domain/diagnostics.hpp"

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
  // An empty hook is skipped, because calling an empty std::function throws. The hook has to run
  // before the loop below, which moves the record out of each score.
  if (hook) QV_TRY(hook(connection, scores, registry));
  const auto store = scoring_store_in_transaction(connection);
  std::vector<ConceptScoreRecord> records;
  records.reserve(scores.size());
  for (auto& score : scores) records.push_back(std::move(score).take_record());
  QV_TRY(store->save_scores(records));
  // Rows of active concepts were all just written; this reaches the others only.
  QV_TRY(store->demote_stale_core_rows(registry.updated_at));
  QV_TRY(store->save_core_registry(registry));
  return records;
}

Result<ReevaluateCoreOutcome> reevaluate_core(Timestamp evaluated_at, const shared::AppDatabase& database,
                                              const ScoringParameters& parameters) {
  return database.with_transaction([&](shared::sqlite::Connection& connection) -> Result<ReevaluateCoreOutcome> {
    const auto store = scoring_store_in_transaction(connection);
    const auto active = QV_TRY(store->list_active_metadata());
    // The order of these rows is kept through scoring and saving, and it becomes the order of
    // reevaluated_concept_ids in the outcome.
    auto records = QV_TRY(store->list_scores());
    // A prune changes only concepts over the limit. The pass that derives the
    // strengths counts them too, so the logs are read once where none is over
    // the limit, which is nearly always; after a prune they are read again.
    auto counted = QV_TRY(store->compute_all_retrieval_strengths_and_count(evaluated_at, parameters.act_r_decay,
                                                                           kReferenceLogsKeptPerConcept));
    bool pruned = false;
    for (const auto& record : records) {
      // The loop walks score rows, so a concept over the limit that has no score row keeps all its
      // logs.
      if (!counted.concepts_over_limit.contains(record.concept_id)) continue;
      QV_TRY(store->prune_logs(record.concept_id, kReferenceLogsKeptPerConcept));
      pruned = true;
    }
    if (pruned) {
      // The strengths are a Result of their own that is checked only after this step. An error
      // from the first reading is therefore dropped once a prune has led to a second one.
      counted.strengths = store->compute_all_retrieval_strengths(evaluated_at, parameters.act_r_decay);
    }
    const auto strengths = QV_TRY(std::move(counted.strengths));
    auto scores = QV_TRY(scores_of_active_concepts(std::move(records), active));
    for (auto& score : scores) {
      const auto found = strengths.find(score.record().concept_id);
      // A concept without a derived strength is still scored: nullopt makes the importance formula
      // skip its retrieval part and use storage and surprise.
      const auto strength = found == strengths.end() ? std::nullopt : std::optional<double>(found->second);
      QV_TRY(recalculate_cached_importance(score, strength, parameters.weights, evaluated_at));
    }
    const auto registry = QV_TRY(store->fetch_core_registry());
    // Must follow the loop above, so that the membership is rebuilt from scores carrying their new
    // importance.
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

Result<std::vector<ConceptScore>> scores_of_active_concepts(std::vector<ConceptScoreRecord> records,
                                                            const ActiveConceptMap& active) {
  std::vector<ConceptScore> scores;
  scores.reserve(records.size());
  for (auto& record : records) {
    const auto found = active.find(record.concept_id);
    if (found == active.end()) continue;
    const std::string& text = found->second.surprise;
    auto surprise = SurpriseLevel::try_from_str(text);
    if (!surprise) {
      shared::report("[scoring] concept '{}' has unknown surprise level '{}'; scoring it as Medium", record.concept_id,
                     text);
      surprise = SurpriseLevel::fallback_from_str(text);
    }
    // Unlike an unknown surprise text, a record that fails the checks of from_record ends the
    // whole batch with an error. The move comes last because the lookup and the report above still
    // read the record's id.
    scores.push_back(QV_TRY(ConceptScore::from_record(std::move(record), *surprise)));
  }
  return scores;
}

}  // namespace qv::scoring
