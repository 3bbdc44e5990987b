/*
 * Declares the scoring store that works on a connection someone else owns, for use cases that need
 * several scoring reads and writes to succeed or fail together. The store adds no state of its
 * own, so two stores on the same connection work in the same transaction. Its methods report
 * failure through Result and leave the decision to commit or roll back to the caller.
 */
#pragma once

#include "scoring/domain/scoring_store.hpp"
#include "shared/infrastructure/sqlite.hpp"

namespace qv::scoring {

// The scoring statements on one connection, inside the transaction its owner holds.
class SqliteScoringStore final : public ScoringStore {
 public:
  explicit SqliteScoringStore(shared::sqlite::Connection& connection) : connection_(connection) {}

  shared::Result<std::optional<ConceptMetadataRecord>> find_active_metadata(
      const shared::ConceptId& concept_id) override;
  shared::Result<ActiveConceptMap> list_active_metadata() override;
  shared::Result<std::optional<ConceptScoreRecord>> find_score(const shared::ConceptId& concept_id) override;
  shared::Result<void> save_score(const ConceptScoreRecord& record) override;
  // The span only views the caller's records, which must stay alive and unchanged until the call
  // returns.
  shared::Result<void> save_scores(std::span<const ConceptScoreRecord> records) override;
  shared::Result<std::vector<ConceptScoreRecord>> list_scores() override;
  shared::Result<std::int64_t> count_logs_on_utc_date(const shared::ConceptId& concept_id,
                                                      ReferenceEventType event_type, shared::Timestamp at) override;
  shared::Result<ReferenceLogRecord> append_log(ReferenceLogRecord record) override;
  // Takes the id as plain text, unlike the lookups above, so no ConceptId has to be built first.
  shared::Result<void> prune_logs(std::string_view concept_id, std::int64_t keep) override;
  shared::Result<RetrievalStrengthMap> compute_all_retrieval_strengths(shared::Timestamp at, double decay) override;
  shared::Result<CountedRetrievalStrengths> compute_all_retrieval_strengths_and_count(shared::Timestamp at,
                                                                                      double decay,
                                                                                      std::int64_t keep) override;
  shared::Result<CoreRegistryRecord> fetch_core_registry() override;
  shared::Result<void> save_core_registry(const CoreRegistryRecord& record) override;
  shared::Result<void> demote_stale_core_rows(shared::Timestamp at) override;

 private:
  // Borrowed, not owned: it must outlive the store. Being a reference, it also ties a store to one
  // connection for life.
  shared::sqlite::Connection& connection_;
};

}  // namespace qv::scoring
