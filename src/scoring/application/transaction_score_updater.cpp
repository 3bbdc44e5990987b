#include "scoring/application/transaction_score_updater.hpp"

#include "scoring/application/calculate_score.hpp"
#include "scoring/application/evaluate_core.hpp"
#include "scoring/application/store_in_transaction.hpp"

namespace qv::scoring {

shared::Result<bool> TransactionScoreUpdater::is_active_in_transaction(shared::sqlite::Connection& transaction,
                                                                       const shared::ConceptId& concept_id) const {
  const auto found = QV_TRY(scoring_store_in_transaction(transaction)->find_active_metadata(concept_id));
  return found.has_value();
}

// The outcome (the new score and core set) is not needed by the callers; only
// a failure matters, and the caller rolls back on it.
shared::Result<void> TransactionScoreUpdater::update_in_transaction(shared::sqlite::Connection& transaction,
                                                                    const ScoreUpdateRequest& request,
                                                                    const ScoringParameters& parameters) const {
  QV_TRY(update_concept_score_in_transaction_with_hooks(transaction, request, parameters, no_core_snapshot_hook()));
  return {};
}

}  // namespace qv::scoring
