#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "scoring/domain/concept_score.hpp"
#include "scoring/domain/core_registry.hpp"
#include "shared/domain/concept_id.hpp"
#include "shared/domain/result.hpp"
#include "shared/domain/timestamp.hpp"

namespace qv::scoring {

// What scoring reads of one concepts row. The knowledge area owns the full
// record; scoring decodes the columns it selects itself, because the knowledge
// area builds on scoring and not the other way round. The surprise text is kept
// as stored: each caller decides how strictly to read it.
struct ConceptMetadataRecord {
  shared::ConceptId concept_id;
  std::string name;
  std::optional<std::string> description;
  std::vector<std::string> tags;
  std::string surprise;
  bool surprise_overridden = false;
  shared::Timestamp created_at;
  shared::Timestamp updated_at;
  std::optional<shared::Timestamp> deleted_at;
};

// Keyed by concept id text.
using ActiveConceptMap = std::unordered_map<std::string, ConceptMetadataRecord>;
using RetrievalStrengthMap = std::unordered_map<std::string, double>;

// The retrieval strengths of every concept that has logs, and the concepts that
// have more than `keep` logs, that is those a prune to `keep` would change,
// counted on the same pass. The strengths are a failure where a log did not
// read; the count covers every log all the same, since a prune may remove the
// log that failed.
struct CountedRetrievalStrengths {
  shared::Result<RetrievalStrengthMap> strengths;
  std::unordered_set<std::string> concepts_over_limit;
};

// What the score update and the core re-evaluation read and write, all inside
// one transaction of the caller's: the store neither begins nor ends it.
class ScoringStore {
 public:
  virtual ~ScoringStore();

  virtual shared::Result<std::optional<ConceptMetadataRecord>> find_active_metadata(
      const shared::ConceptId& concept_id) = 0;
  virtual shared::Result<ActiveConceptMap> list_active_metadata() = 0;

  virtual shared::Result<std::optional<ConceptScoreRecord>> find_score(const shared::ConceptId& concept_id) = 0;
  virtual shared::Result<void> save_score(const ConceptScoreRecord& record) = 0;
  // The same write for each record in order.
  virtual shared::Result<void> save_scores(std::span<const ConceptScoreRecord> records) = 0;
  // Every row, importance descending, then id ascending; active concepts or not.
  virtual shared::Result<std::vector<ConceptScoreRecord>> list_scores() = 0;

  // How many logs of that kind the concept has on the UTC date of the time.
  virtual shared::Result<std::int64_t> count_logs_on_utc_date(const shared::ConceptId& concept_id,
                                                              ReferenceEventType event_type, shared::Timestamp at) = 0;
  // Appends the log (its id is ignored) and returns it with its new id.
  virtual shared::Result<ReferenceLogRecord> append_log(ReferenceLogRecord record) = 0;
  // Keeps the newest `keep` logs of the concept; keeping 0 deletes them all.
  virtual shared::Result<void> prune_logs(std::string_view concept_id, std::int64_t keep) = 0;
  // The retrieval strength at the time of every concept that has logs, from one
  // pass over every log, the decay already checked by the caller; concepts
  // whose logs give none are left out.
  virtual shared::Result<RetrievalStrengthMap> compute_all_retrieval_strengths(shared::Timestamp at, double decay) = 0;
  // The same, with the concepts over `keep` logs counted on the same pass.
  virtual shared::Result<CountedRetrievalStrengths> compute_all_retrieval_strengths_and_count(shared::Timestamp at,
                                                                                              double decay,
                                                                                              std::int64_t keep) = 0;

  virtual shared::Result<CoreRegistryRecord> fetch_core_registry() = 0;
  virtual shared::Result<void> save_core_registry(const CoreRegistryRecord& record) = 0;
  // Clears is_core, stamped with the time, on every core row whose concept is no longer active.
  virtual shared::Result<void> demote_stale_core_rows(shared::Timestamp at) = 0;
};

}  // namespace qv::scoring
