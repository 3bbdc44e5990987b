#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "extraction/application/extract_concepts_outcome.hpp"
#include "extraction/application/extraction_result_validator.hpp"
#include "llm/domain/port/llm_port.hpp"

namespace qv::extraction {

// Writes the proposed concepts, the updated concepts and the folded examples of
// a validated answer and checks its links, recording how to undo every write
// and the uses of concepts found. When a stage fails after earlier writes, the
// writes recorded so far are undone before the error is returned.
shared::Result<ExtractConceptsOutcome> persist_extracted_concepts(
    ValidatedExtraction validated, std::string_view source_id, const ExtractionRepositories& repositories,
    const std::vector<std::string>& custom_section_headings, llm::LlmLocale locale,
    ExtractConceptsOutcome outcome = {});

}  // namespace qv::extraction
