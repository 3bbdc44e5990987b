#pragma once

// The building blocks with which an extraction writes concepts: the body of a
// new page, the workspace's custom sections, the inline white-space normalizer,
// the row that follows a changed page, and the page-then-row save that puts the
// page back when its row cannot be written.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/domain/concept_metadata.hpp"
#include "knowledge/domain/concept_wiki_repository.hpp"
#include "knowledge/domain/stored_concept_wiki.hpp"
#include "llm/domain/port/llm_port.hpp"
#include "shared/domain/result.hpp"

namespace qv::extraction {

// The body of the page of a newly proposed concept, in the headings of the
// extraction's reply language, with the configured custom sections appended.
std::string new_concept_page_body(const llm::LlmExtractedConcept& concept_proposal, llm::LlmLocale locale,
                                  const std::vector<std::string>& custom_section_headings);

// Appends every configured heading the body lacks, filled from the first
// proposed section whose heading has the same key.
void append_custom_sections(std::string& body, const std::vector<std::string>& custom_section_headings,
                            const std::vector<llm::LlmCustomSection>& proposed_sections);

// Runs of Unicode white space become one blank; none at either end.
std::string normalize_inline_whitespace(std::string_view text);

// Whether the text holds a Unicode white-space character.
bool contains_white_space(std::string_view text);

// The row of a changed page: the page's fields, the stored row's surprise when
// the user fixed it, the given level and no deletion time.
knowledge::ConceptMetadataRecord updated_metadata_record(const knowledge::StoredConceptWiki& page,
                                                         const knowledge::ConceptMetadataRecord& stored,
                                                         knowledge::ConceptLevel level);

// Writes the page, then its row; when the row fails, the previous page is
// saved again or, without one, the new page is deleted.
shared::Result<void> save_concept_wiki_and_metadata(const knowledge::StoredConceptWiki& page,
                                                    const knowledge::ConceptMetadataRecord& row,
                                                    const std::optional<knowledge::StoredConceptWiki>& previous,
                                                    const knowledge::ConceptWikiRepository& wiki,
                                                    const knowledge::ConceptMetadataRepository& metadata);

// "High", "Medium" or "Low".
std::string_view surprise_text(llm::SurpriseLevel surprise);

}  // namespace qv::extraction
