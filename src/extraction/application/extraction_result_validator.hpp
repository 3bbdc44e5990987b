#pragma once

// Checks and repairs a provider's extraction answer before anything is written.
// Items that break a rule are dropped, corrected or folded with one line on
// standard error; the rest goes on. Only the metadata repository's error fails
// the validation.

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "knowledge/domain/concept_level.hpp"
#include "knowledge/domain/concept_metadata.hpp"
#include "knowledge/domain/concept_relationship.hpp"
#include "llm/domain/port/llm_port.hpp"
#include "shared/domain/result.hpp"
#include "shared/domain/timestamp.hpp"

namespace qv::extraction {

// The answer after the validator, with the relationships to store in the order
// legacy links, typed relationships, duplicate candidates.
struct ValidatedExtraction {
  llm::ExtractConceptsResponse answer;
  std::vector<knowledge::ConceptRelationship> relationships;
};

// The two ids of a pair in byte order, so that (a, b) and (b, a) are one key.
struct ConceptPairKey {
  std::string first;
  std::string second;

  static ConceptPairKey make(std::string_view a, std::string_view b);
  friend auto operator<=>(const ConceptPairKey&, const ConceptPairKey&) = default;
};

// Characters that are not Unicode white space.
std::size_t meaningful_char_count(std::string_view text);

shared::Result<ValidatedExtraction> validate_extraction_result(
    llm::ExtractConceptsResponse answer, const knowledge::ConceptMetadataRepository& metadata,
    const knowledge::ConceptRelationshipRepository* relationships, shared::Timestamp created_at);

}  // namespace qv::extraction
