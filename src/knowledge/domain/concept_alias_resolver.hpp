#pragma once

#include "shared/domain/concept_id.hpp"
#include "shared/domain/result.hpp"

namespace qv::knowledge {

// Turns a concept id that may have been merged away into the id that stands for
// it now, following alias rows to the end of the chain. An id that is no alias
// resolves to itself; whether that concept exists is the caller's question.
class ConceptAliasResolver {
 public:
  virtual ~ConceptAliasResolver() = default;
  virtual shared::Result<shared::ConceptId> resolve(const shared::ConceptId& id) const = 0;
};

}  // namespace qv::knowledge
