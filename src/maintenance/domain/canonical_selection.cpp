/*
 * Weighs two concepts against each other and names the one to keep and the one to merge; select
 * scores each side once and holds no state.
 */
#include "maintenance/domain/canonical_selection.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qv::maintenance {

// The reference share stops growing at 10, so 25 references add the same 0.2 as 10 do.
double CanonicalSelectionService::score(const CanonicalScoreInput& side) {
  const double references = static_cast<double>(std::min<std::int64_t>(side.reference_count, 10));
  return 0.6 * side.cached_importance + 0.2 * side.storage_strength + 0.2 * references / 10.0 +
         (side.is_core ? 0.1 : 0.0);
}

CanonicalSelection CanonicalSelectionService::select(const CanonicalScoreInput& from_side,
                                                     const CanonicalScoreInput& to_side) {
  const double from_score = score(from_side);
  const double to_score = score(to_side);
  const CanonicalSelection from_wins{from_side.concept_id, to_side.concept_id};
  const CanonicalSelection to_wins{to_side.concept_id, from_side.concept_id};
  if (from_score > to_score) return from_wins;
  // A NaN score fails this test and the one before it, so creation time decides then too.
  if (std::abs(from_score - to_score) >= std::numeric_limits<double>::epsilon()) return to_wins;
  // Nearly equal scores: the newer concept survives; equal times keep the from side.
  return to_side.created_at > from_side.created_at ? to_wins : from_wins;
}

}  // namespace qv::maintenance
