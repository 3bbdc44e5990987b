#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "scoring/domain/concept_score.hpp"
#include "shared/domain/concept_id.hpp"
#include "shared/domain/result.hpp"
#include "shared/domain/timestamp.hpp"
#include "shared/domain/transaction_connection.hpp"

namespace qv::scoring {

// Score rows, for readers and single-statement writers outside any transaction.
class ConceptScoreRepository {
 public:
  virtual ~ConceptScoreRepository();
  virtual shared::Result<void> save(const ConceptScoreRecord& record) const = 0;
  virtual shared::Result<std::optional<ConceptScoreRecord>> find_by_concept_id(const shared::ConceptId& id) const = 0;
  // Every row, importance descending, then id ascending.
  virtual shared::Result<std::vector<ConceptScoreRecord>> list_all() const = 0;
  // The core rows of active concepts, in the same order.
  virtual shared::Result<std::vector<ConceptScoreRecord>> list_core() const = 0;
};

// Reference logs, for readers and single-statement writers outside any transaction.
class ReferenceLogRepository {
 public:
  virtual ~ReferenceLogRepository();
  // The record's id is ignored; the result carries the new row id.
  virtual shared::Result<ReferenceLogRecord> append(const ReferenceLogRecord& record) const = 0;
  // Newest first, by referenced_at and then id.
  virtual shared::Result<std::vector<ReferenceLogRecord>> list_for_concept(const shared::ConceptId& id) const = 0;
  // Every log of the Viewed kind, in no particular order: one read for a pass over all concepts.
  virtual shared::Result<std::vector<ReferenceLogRecord>> list_viewed() const = 0;
  virtual shared::Result<std::optional<double>> compute_retrieval_strength(const shared::ConceptId& id,
                                                                           shared::Timestamp at,
                                                                           double decay) const = 0;
  // Concepts whose logs give no retrieval strength are left out.
  virtual shared::Result<std::unordered_map<shared::ConceptId, double>> compute_all_retrieval_strengths(
      shared::Timestamp at, double decay) const = 0;
  // Keeps the newest `keep` logs of the concept and deletes the rest.
  virtual shared::Result<void> prune_to_limit(const shared::ConceptId& id, std::int64_t keep) const = 0;
};

// One use of one concept.
struct ScoreUpdateRequest {
  shared::ConceptId concept_id;
  shared::Timestamp occurred_at;
  ReferenceEventType event_type;
};

// The score update of a concept's use, for the areas whose writes carry one:
// it runs on the caller's connection inside the transaction the caller holds,
// so the use and the change that caused it commit or roll back together. It
// neither begins nor ends the transaction and undoes nothing on failure: the
// caller rolls back.
class ScoreUpdater {
 public:
  virtual ~ScoreUpdater();
  // Whether the concept is active (not deleted), read in the caller's transaction.
  virtual shared::Result<bool> is_active_in_transaction(shared::sqlite::Connection& transaction,
                                                        const shared::ConceptId& concept_id) const = 0;
  // Appends the weighted log, raises the concept's storage strength, re-scores
  // every active concept as of the use's time and rebuilds the core set. Fails
  // with "concept '{}' was not found" for a concept that is not active.
  virtual shared::Result<void> update_in_transaction(shared::sqlite::Connection& transaction,
                                                     const ScoreUpdateRequest& request,
                                                     const ScoringParameters& parameters) const = 0;
};

// The three scoring values of the workspace settings, as the settings hold them;
// the scoring commands check them before use.
struct ScoringSettings {
  double act_r_decay = 0.5;
  double importance_weight_retrieval = 0.6;
  double importance_weight_storage = 0.3;
};

// Where the scoring commands read the current settings from.
class ScoringSettingsSource {
 public:
  virtual ~ScoringSettingsSource();
  virtual shared::Result<ScoringSettings> load() const = 0;
};

}  // namespace qv::scoring
