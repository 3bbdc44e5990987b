#pragma once

#include <cstdint>
#include <string_view>

#include "knowledge/domain/annotation.hpp"
#include "knowledge/domain/concept_metadata.hpp"
#include "knowledge/domain/concept_wiki_repository.hpp"

namespace qv::knowledge {

// Adds a pending note to an active concept; the text is stored trimmed and
// must not be blank. Answers the new annotation's id.
shared::Result<std::int64_t> add_annotation(const shared::ConceptId& concept_id, std::string_view text,
                                            shared::Timestamp now, const ConceptWikiRepository& wiki,
                                            const ConceptMetadataRepository& metadata, const AddAnnotationPort& port);

}  // namespace qv::knowledge
