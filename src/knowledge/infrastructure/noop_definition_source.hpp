#pragma once

#include "knowledge/domain/stored_concept_wiki.hpp"

namespace qv::knowledge {

// The definition the foundation status shows until concepts have real ones.
class NoopConceptDefinitionSource final : public ConceptDefinitionSource {
 public:
  std::string placeholder_definition() const override { return "Knowledge bounded context skeleton"; }
};

}  // namespace qv::knowledge
