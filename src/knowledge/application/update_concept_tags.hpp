#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "knowledge/domain/wiki_page.hpp"

namespace qv::knowledge {

// The trimmed tag, or "concept tag must not be empty".
shared::Result<std::string> normalize_tag(std::string_view tag);

// Tag edits change page and row: the page is written first, and when the row
// write then fails the previous page is written back.
shared::Result<void> add_concept_tag(const shared::ConceptId& id, std::string_view tag, shared::Timestamp updated_at,
                                     const ConceptMetadataRepository& metadata, const ConceptWikiRepository& wiki);
shared::Result<void> remove_concept_tag(const shared::ConceptId& id, std::string_view tag, shared::Timestamp updated_at,
                                        const ConceptMetadataRepository& metadata, const ConceptWikiRepository& wiki);
// Writes only what changed; nothing at all when page and row already carry the tags.
shared::Result<void> persist_updated_tags(const ActiveConceptPage& active, std::vector<std::string> tags,
                                          shared::Timestamp updated_at, const ConceptMetadataRepository& metadata,
                                          const ConceptWikiRepository& wiki);

}  // namespace qv::knowledge
