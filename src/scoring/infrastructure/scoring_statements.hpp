#pragma once

// The statements of scoring, on a connection the caller passes in. The score
// update and the core re-evaluation run them inside the caller's transaction,
// so that a score change commits or rolls back with the work that caused it;
// the SQLite repositories run the same functions on a connection of their own,
// so both paths share one text per statement and one message per failure.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "scoring/domain/concept_score.hpp"
#include "scoring/domain/core_registry.hpp"
#include "scoring/domain/day_score_reader.hpp"
#include "scoring/domain/scoring_store.hpp"
#include "shared/domain/concept_id.hpp"
#include "shared/domain/result.hpp"
#include "shared/domain/timestamp.hpp"
#include "shared/infrastructure/sqlite.hpp"

namespace qv::scoring {

shared::Result<std::optional<ConceptScoreRecord>> find_score_record(shared::sqlite::Connection& connection,
                                                                    const shared::ConceptId& concept_id);
// The score rows of the concepts, by concept id, from one statement; concepts
// without a row are left out. A row that does not decode is kept as the failure
// find_score_record gives for it, met only by the caller that reads that concept.
shared::Result<ScoreRecordsById> find_score_records(shared::sqlite::Connection& connection,
                                                    std::span<const std::string> concept_ids);
shared::Result<void> save_score_record(shared::sqlite::Connection& connection, const ConceptScoreRecord& record);
// The same upsert for each record in order, prepared once.
shared::Result<void> save_score_records(shared::sqlite::Connection& connection,
                                        std::span<const ConceptScoreRecord> records);
// Every row, importance descending, then id ascending; active concepts or not.
shared::Result<std::vector<ConceptScoreRecord>> list_score_records(shared::sqlite::Connection& connection);
// The core rows of active concepts, in the same order.
shared::Result<std::vector<ConceptScoreRecord>> list_core_score_records(shared::sqlite::Connection& connection);

shared::Result<CoreRegistryRecord> fetch_core_registry(shared::sqlite::Connection& connection);
shared::Result<void> save_core_registry(shared::sqlite::Connection& connection, const CoreRegistryRecord& record);
// Clears is_core, stamped with the time, on every core row whose concept is no longer active.
shared::Result<void> demote_stale_core_rows(shared::sqlite::Connection& connection, shared::Timestamp at);

// Inserts the log (its id is ignored) and returns it with the new row id.
shared::Result<ReferenceLogRecord> append_reference_log(shared::sqlite::Connection& connection,
                                                        ReferenceLogRecord record);
// Newest first, by referenced_at and then id.
shared::Result<std::vector<ReferenceLogRecord>> list_reference_logs(shared::sqlite::Connection& connection,
                                                                    const shared::ConceptId& concept_id);
// Every log of the Viewed kind, in no particular order.
shared::Result<std::vector<ReferenceLogRecord>> list_viewed_reference_logs(shared::sqlite::Connection& connection);
// Keeps the newest `keep` logs of the concept; keeping 0 deletes them all.
shared::Result<void> prune_reference_logs_for_concept(shared::sqlite::Connection& connection,
                                                      std::string_view concept_id, std::int64_t keep);
// How many logs of that kind the concept has on the UTC date of the time.
shared::Result<std::int64_t> count_reference_logs_for_concept_event_on_utc_date(shared::sqlite::Connection& connection,
                                                                                const shared::ConceptId& concept_id,
                                                                                ReferenceEventType event_type,
                                                                                shared::Timestamp at);

// Whether the decay is checked before each concept's logs are derived, or was
// checked by the command or worker that started the computation.
enum class DecayCheck { PerConcept, AlreadyChecked };

// The retrieval strength at the time of every concept that has logs, from one
// pass over every log; concepts whose logs give none are left out.
shared::Result<RetrievalStrengthMap> compute_all_retrieval_strengths(shared::sqlite::Connection& connection,
                                                                     shared::Timestamp at, double decay,
                                                                     DecayCheck check = DecayCheck::AlreadyChecked);
// What compute_all_retrieval_strengths answers (with the decay already
// checked), and the concepts over `keep` logs, counted on the same pass.
shared::Result<CountedRetrievalStrengths> compute_all_retrieval_strengths_and_count(
    shared::sqlite::Connection& connection, shared::Timestamp at, double decay, std::int64_t keep);

// One concept's retrieval strength at the time; the decay is always checked.
shared::Result<std::optional<double>> compute_retrieval_strength(shared::sqlite::Connection& connection,
                                                                 const shared::ConceptId& concept_id,
                                                                 shared::Timestamp at, double decay);

shared::Result<ActiveConceptMap> list_active_metadata(shared::sqlite::Connection& connection);
shared::Result<std::optional<ConceptMetadataRecord>> find_active_metadata_by_id(shared::sqlite::Connection& connection,
                                                                                const shared::ConceptId& concept_id);

}  // namespace qv::scoring
