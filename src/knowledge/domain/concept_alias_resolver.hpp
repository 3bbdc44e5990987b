#pragma once

#include <utility>
#include <vector>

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
  // Every alias row as (alias id, the id it was merged into).
  virtual shared::Result<std::vector<std::pair<shared::ConceptId, shared::ConceptId>>> list_aliases() const = 0;
};

}  // namespace qv::knowledge
