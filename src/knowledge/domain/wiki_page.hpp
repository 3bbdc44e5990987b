#pragma once

#include "knowledge/domain/concept_metadata.hpp"
#include "knowledge/domain/concept_wiki_repository.hpp"
#include "knowledge/domain/stored_concept_wiki.hpp"

namespace qv::knowledge {

// An existing, not deleted concept: its row and its page, the page carrying the
// row's level (the row is authoritative for it).
struct ActiveConceptPage {
  ConceptMetadataRecord metadata;
  StoredConceptWiki page;
};

// The row of an active concept, or "concept '{}' was not found" / "concept '{}' was deleted".
shared::Result<ConceptMetadataRecord> require_active_concept_metadata(const shared::ConceptId& id,
                                                                      const ConceptMetadataRepository& metadata);
// Row and page of an active concept; a missing page is "concept '{}' was not found" as well.
shared::Result<ActiveConceptPage> require_active_concept_page(const shared::ConceptId& id,
                                                              const ConceptMetadataRepository& metadata,
                                                              const ConceptWikiRepository& wiki);

// The same, with the SHA-256 of the page file's text as it was read, for a
// writer that must later tell whether the page is still the one it read.
struct ActiveConceptPageRead {
  ActiveConceptPage active;
  std::string content_hash;
};
shared::Result<ActiveConceptPageRead> require_active_concept_page_read(const shared::ConceptId& id,
                                                                       const ConceptMetadataRepository& metadata,
                                                                       const ConceptWikiRepository& wiki);

// The infrastructure error of a change whose row write failed after its page was
// written: the previous page is written back, and the message tells whether that
// worked. The two texts are the message before "; wiki rollback applied: {E}" and
// before ": {E}; wiki rollback failed: {R}".
shared::DomainError restore_page_after_failed_row_save(const ConceptWikiRepository& wiki,
                                                       const StoredConceptWiki& previous_page,
                                                       const shared::DomainError& row_error,
                                                       std::string_view failure_context);

}  // namespace qv::knowledge
