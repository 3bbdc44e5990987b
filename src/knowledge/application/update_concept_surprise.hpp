#pragma once

#include <string_view>

#include "knowledge/domain/wiki_page.hpp"

namespace qv::knowledge {

// Sets the surprise level by hand: "High", "Medium" or "Low" in any case, after
// trimming, stored in that form. Only the row changes (and is marked
// overridden); the page keeps its own surprise.
shared::Result<void> update_concept_surprise(const shared::ConceptId& id, std::string_view surprise,
                                             shared::Timestamp updated_at, const ConceptMetadataRepository& metadata,
                                             const ConceptWikiRepository& wiki);

}  // namespace qv::knowledge
