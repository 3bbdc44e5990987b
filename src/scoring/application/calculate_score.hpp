#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "scoring/application/evaluate_core.hpp"
#include "scoring/domain/activation.hpp"
#include "scoring/domain/concept_score.hpp"
#include "scoring/domain/port.hpp"
#include "shared/domain/concept_id.hpp"
#include "shared/domain/result.hpp"
#include "shared/domain/timestamp.hpp"
#include "shared/infrastructure/app_database.hpp"
#include "shared/infrastructure/sqlite.hpp"

namespace qv::scoring {

struct ScoreUpdateOutcome {
  std::string concept_id;
  std::vector<std::string> core_concept_ids;
  double storage_strength = 0.0;
  double cached_importance = 0.0;
  std::int64_t used_core_tokens = 0;
  bool is_core = false;
};

// Records the use on the caller's connection, which must already be inside a
// transaction: appends the weighted log, raises the concept's storage strength,
// re-scores every active concept as of the use's time and rebuilds the core
// set. It neither begins nor ends the transaction and undoes nothing on
// failure: the caller rolls back.
shared::Result<ScoreUpdateOutcome> update_concept_score_in_transaction_with_hooks(
    shared::sqlite::Connection& connection, ScoreUpdateRequest request, const ScoringParameters& parameters,
    const CoreSnapshotHook& hook);

// The same update in a transaction of its own, for callers that have none to join.
shared::Result<ScoreUpdateOutcome> update_concept_score(const shared::AppDatabase& database, ScoreUpdateRequest request,
                                                        const ScoringParameters& parameters);

// The outcome from what the core snapshot wrote; fails with "updated concept
// score '{}' was not persisted" when the concept's record is not among them.
shared::Result<ScoreUpdateOutcome> score_update_outcome_from_records(const std::string& concept_id,
                                                                     const std::vector<ConceptScoreRecord>& records,
                                                                     std::vector<std::string> core_concept_ids,
                                                                     std::int64_t used_core_tokens);

}  // namespace qv::scoring
