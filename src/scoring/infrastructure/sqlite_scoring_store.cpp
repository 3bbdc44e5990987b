/*
 * Binds the scoring statements to one borrowed connection, so that reads and writes made through
 * the same store share whatever transaction is open on it. Each method passes its arguments to a
 * free function and returns that function's result unchanged, errors included. Nothing here
 * begins, commits or rolls back: after a failed call, what happens to earlier writes is up to the
 * owner of the transaction.
 */
#include "scoring/infrastructure/sqlite_scoring_store.hpp"

#include "scoring/application/store_in_transaction.hpp"
#include "scoring/infrastructure/scoring_statements.hpp"

namespace qv::scoring {

using shared::ConceptId;
using shared::Result;
using shared::Timestamp;

// The returned store keeps a reference to the connection, so the connection must outlive it. No
// transaction is started here; the caller must already hold one if the store's calls are to take
// effect together.
std::unique_ptr<ScoringStore> scoring_store_in_transaction(shared::sqlite::Connection& connection) {
  return std::make_unique<SqliteScoringStore>(connection);
}

Result<std::optional<ConceptMetadataRecord>> SqliteScoringStore::find_active_metadata(const ConceptId& concept_id) {
  return find_active_metadata_by_id(connection_, concept_id);
}

Result<ActiveConceptMap> SqliteScoringStore::list_active_metadata() {
  // Qualified because the member of the same name would otherwise hide the free function; the
  // other calls written with scoring:: need it for the same reason.
  return scoring::list_active_metadata(connection_);
}

Result<std::optional<ConceptScoreRecord>> SqliteScoringStore::find_score(const ConceptId& concept_id) {
  return find_score_record(connection_, concept_id);
}

Result<void> SqliteScoringStore::save_score(const ConceptScoreRecord& record) {
  return save_score_record(connection_, record);
}

Result<void> SqliteScoringStore::save_scores(std::span<const ConceptScoreRecord> records) {
  return save_score_records(connection_, records);
}

Result<std::vector<ConceptScoreRecord>> SqliteScoringStore::list_scores() {
  return list_score_records(connection_);
}

Result<std::int64_t> SqliteScoringStore::count_logs_on_utc_date(const ConceptId& concept_id,
                                                                ReferenceEventType event_type, Timestamp at) {
  return count_reference_logs_for_concept_event_on_utc_date(connection_, concept_id, event_type, at);
}

Result<ReferenceLogRecord> SqliteScoringStore::append_log(ReferenceLogRecord record) {
  // The record was taken by value, so it can be moved on; the caller continues with the returned
  // record.
  return append_reference_log(connection_, std::move(record));
}

Result<void> SqliteScoringStore::prune_logs(std::string_view concept_id, std::int64_t keep) {
  return prune_reference_logs_for_concept(connection_, concept_id, keep);
}

Result<RetrievalStrengthMap> SqliteScoringStore::compute_all_retrieval_strengths(Timestamp at, double decay) {
  // No DecayCheck is passed, so the statement decides how decay is checked;
  // SqliteReferenceLogRepository asks for PerConcept explicitly.
  return scoring::compute_all_retrieval_strengths(connection_, at, decay);
}

Result<CountedRetrievalStrengths> SqliteScoringStore::compute_all_retrieval_strengths_and_count(Timestamp at,
                                                                                                double decay,
                                                                                                std::int64_t keep) {
  return scoring::compute_all_retrieval_strengths_and_count(connection_, at, decay, keep);
}

Result<CoreRegistryRecord> SqliteScoringStore::fetch_core_registry() {
  return scoring::fetch_core_registry(connection_);
}

Result<void> SqliteScoringStore::save_core_registry(const CoreRegistryRecord& record) {
  return scoring::save_core_registry(connection_, record);
}

Result<void> SqliteScoringStore::demote_stale_core_rows(Timestamp at) {
  return scoring::demote_stale_core_rows(connection_, at);
}

}  // namespace qv::scoring
