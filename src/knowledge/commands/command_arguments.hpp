#pragma once

#include <string_view>

#include "shared/domain/concept_id.hpp"
#include "shared/domain/unicode.hpp"

namespace qv::knowledge::commands {

// A concept id argument as the knowledge commands take it: white space around
// it is dropped, the rest must be a valid id.
inline shared::Result<shared::ConceptId> trimmed_concept_id(std::string_view text) {
  return shared::ConceptId::try_new(shared::trim_white_space(text));
}

}  // namespace qv::knowledge::commands
