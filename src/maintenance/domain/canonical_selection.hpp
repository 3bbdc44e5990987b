#pragma once

#include <cstdint>

#include "shared/domain/concept_id.hpp"
#include "shared/domain/timestamp.hpp"

namespace qv::maintenance {

// One side of the canonical choice.
struct CanonicalScoreInput {
  shared::ConceptId concept_id;
  double cached_importance = 0.0;
  double storage_strength = 0.0;
  std::int64_t reference_count = 0;
  shared::Timestamp created_at;
  bool is_core = false;
};

struct CanonicalSelection {
  shared::ConceptId canonical_id;
  shared::ConceptId merged_id;
};

// Picks the surviving concept of a pair: the higher weighted score, else (scores
// within one machine epsilon) the later creation, else the from side.
class CanonicalSelectionService {
 public:
  static double score(const CanonicalScoreInput& side);
  static CanonicalSelection select(const CanonicalScoreInput& from_side, const CanonicalScoreInput& to_side);
};

}  // namespace qv::maintenance
