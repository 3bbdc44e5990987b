#pragma once

// Finds duplicate concepts across the whole knowledge base: the filter proposes
// the most similar pairs, the stored candidates that no judgement confirmed yet
// join them, one judge call decides all of them, and the answer is checked
// against the request before anything is written. Confirmed pairs are stored
// as confirmed duplicate candidates; dismissed pairs lose their candidate row.

#include <cstdint>
#include <optional>
#include <string>

#include "knowledge/domain/concept_metadata.hpp"
#include "knowledge/domain/concept_relationship.hpp"
#include "maintenance/domain/duplicate_candidate_filter.hpp"
#include "maintenance/domain/duplicate_confirmation_store.hpp"
#include "maintenance/domain/duplicate_judgement.hpp"
#include "shared/domain/clock.hpp"
#include "shared/domain/result.hpp"

namespace qv::maintenance {

// The settings section `dupe_filter`, as the dream copied it.
struct DupeFilterSettings {
  double name_weight = 0.7;
  double tags_weight = 0.3;
  std::uint32_t top_k = 200;
};

struct CrossSourceDedupeScanOutcome {
  std::uint64_t concepts_scanned = 0;
  // Pairs sent for judgement (the filter's and the unconfirmed stored ones).
  std::uint64_t candidate_pairs = 0;
  std::uint64_t judgements_accepted = 0;
  std::uint64_t duplicates_created = 0;
  std::uint64_t duplicates_refreshed = 0;
  std::uint64_t pairs_dismissed = 0;

  friend bool operator==(const CrossSourceDedupeScanOutcome&, const CrossSourceDedupeScanOutcome&) = default;
};

// Runs on the caller's thread and opens no transaction: each write commits by
// itself. Validation failures of the answer write nothing.
shared::Result<CrossSourceDedupeScanOutcome> cross_source_dedupe_scan(
    const std::optional<std::string>& workspace_schema, const DupeFilterSettings& settings,
    const knowledge::ConceptMetadataRepository& metadata, const knowledge::ConceptRelationshipRepository& relationships,
    const DuplicateCandidateFilter& filter, DuplicateJudgementProvider& judge,
    const DuplicateConfirmationStore& confirmations, const shared::Clock& clock = shared::system_clock());

}  // namespace qv::maintenance
