#pragma once

// Which concepts are worth recalling for a passage: every active concept's
// metadata, long-unseen ones first, packed under a token budget, chosen by the
// relevance selector and filtered strictly against the pack. Reads only.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "knowledge/domain/concept_metadata.hpp"
#include "knowledge/domain/concept_relationship.hpp"
#include "resurfacing/domain/resurface_model.hpp"
#include "scoring/domain/port.hpp"

namespace qv::resurfacing {

// "failed to parse resurface timestamp: {}" as an infrastructure error.
shared::Result<shared::Timestamp> parse_timestamp(shared::Timestamp at);

shared::Result<CandidateMetadata> candidate_metadata(const knowledge::ConceptMetadataRecord& concept_row,
                                                     const std::optional<scoring::ConceptScoreRecord>& score,
                                                     const std::vector<scoring::ReferenceLogRecord>& logs,
                                                     std::optional<double> retrieval_strength,
                                                     const std::vector<std::string>& relationship_hints,
                                                     shared::Timestamp evaluated_at);

// True when a comes before b: never viewed, then the longest unseen, then the
// stronger, core, more surprising, and finally the larger id.
bool compare_candidate_budget_priority(const CandidateMetadata& a, const CandidateMetadata& b);

// Estimated tokens of one entry: (the byte lengths of its texts + 48) / 4, at least 1.
std::uint32_t entry_token_cost(const ResurfaceMetadataPackEntry& entry);

// The sorted candidates that fit the budget, skipping any that would exceed it.
BudgetedMetadataPack pack_under_budget(const std::vector<CandidateMetadata>& sorted, std::uint32_t budget);

// At most five answers that name a packed entry, with a confidence of at least
// 0.2 and a reason, each id once.
std::vector<ResurfaceCandidate> filter_selector_answer(const std::vector<RawResurfaceCandidate>& answer,
                                                       const std::vector<ResurfaceMetadataPackEntry>& pack);

shared::Result<ResurfaceResult> evaluate_resurface(const ResurfaceEvaluationRequest& request,
                                                   const knowledge::ConceptMetadataRepository& concepts,
                                                   const knowledge::ConceptRelationshipRepository& relationships,
                                                   const scoring::ConceptScoreRepository& scores,
                                                   const scoring::ReferenceLogRepository& reference_logs,
                                                   ResurfaceRelevanceSelector& selector);

}  // namespace qv::resurfacing
