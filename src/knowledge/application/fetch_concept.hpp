#pragma once

#include <optional>
#include <string>
#include <vector>

#include "knowledge/domain/annotation.hpp"
#include "knowledge/domain/concept_level.hpp"
#include "knowledge/domain/concept_metadata.hpp"
#include "knowledge/domain/concept_wiki_repository.hpp"
#include "scoring/domain/port.hpp"
#include "shared/domain/concept_id.hpp"
#include "shared/domain/timestamp.hpp"

namespace qv::knowledge {

// One concept page with what the page view shows beside it.
struct FetchConceptResult {
  std::string name;
  std::string description;
  std::string body;
  // Always empty: the page lists its relationships through their own read.
  std::vector<shared::ConceptId> related_concept_ids;
  std::vector<std::string> tags;
  std::vector<FetchConceptAnnotation> annotations;
  std::string surprise;
  double importance = 0.0;
  shared::Timestamp created_at;
  shared::Timestamp updated_at;
  bool is_core = false;
  ConceptLevel level = ConceptLevel::Idea;
};

// Page and row of an active concept, its annotations and its score (0.0 and
// not core without a score row).
shared::Result<FetchConceptResult> fetch_concept(const shared::ConceptId& id, const ConceptWikiRepository& wiki,
                                                 const ConceptMetadataRepository& metadata,
                                                 const AnnotationRepository& annotations,
                                                 const scoring::ConceptScoreRepository& scores);

}  // namespace qv::knowledge
