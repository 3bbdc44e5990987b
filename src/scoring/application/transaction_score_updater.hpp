#pragma once

#include "scoring/domain/port.hpp"

namespace qv::scoring {

// The score update of this area on the caller's connection: the update of
// calculate_score.hpp, with no core snapshot hook, over the scoring store of
// the caller's transaction. It keeps no state, so one object serves every caller.
class TransactionScoreUpdater final : public ScoreUpdater {
 public:
  shared::Result<bool> is_active_in_transaction(shared::sqlite::Connection& transaction,
                                                const shared::ConceptId& concept_id) const override;
  shared::Result<void> update_in_transaction(shared::sqlite::Connection& transaction, const ScoreUpdateRequest& request,
                                             const ScoringParameters& parameters) const override;
};

}  // namespace qv::scoring
