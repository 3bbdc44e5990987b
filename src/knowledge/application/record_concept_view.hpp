#pragma once

#include "shared/domain/concept_id.hpp"
#include "shared/domain/result.hpp"
#include "shared/domain/timestamp.hpp"

namespace qv::knowledge {

// Scores one look at a concept's page, with all its consequences for the
// concept's score and the core set.
class ConceptViewScoringPort {
 public:
  virtual ~ConceptViewScoringPort() = default;
  virtual shared::Result<void> record_view(const shared::ConceptId& concept_id, shared::Timestamp viewed_at) const = 0;
};

}  // namespace qv::knowledge
