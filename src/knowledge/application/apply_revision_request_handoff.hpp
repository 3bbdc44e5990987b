#pragma once

#include "knowledge/domain/concept_metadata.hpp"
#include "knowledge/domain/concept_wiki_repository.hpp"
#include "knowledge/domain/knowledge_revision_port.hpp"

namespace qv::knowledge {

// Applies accepted revision handoffs to concept pages. The new body must keep
// every section heading of the current one and really differ from it; a dated
// History note records the change. Page and row are written separately (page
// first), so a failed row write puts the previous page back.
class KnowledgeRevisionService final : public KnowledgeRevisionPort {
 public:
  KnowledgeRevisionService(const ConceptMetadataRepository& metadata, const ConceptWikiRepository& wiki)
      : metadata_(metadata), wiki_(wiki) {}

  shared::Result<ApplyRevisionResult> apply_handoff(const RevisionRequestHandoff& handoff,
                                                    shared::Timestamp applied_at) const override;
  shared::Result<void> rollback_applied_handoff(const PreviousConceptState& previous) const override;

 private:
  const ConceptMetadataRepository& metadata_;
  const ConceptWikiRepository& wiki_;
};

}  // namespace qv::knowledge
