#pragma once

// Which existing concepts an extraction prompt carries. A large wiki cannot be
// listed whole, so the prompt holds a fixed budget of them: first the concepts
// the source itself names (by name or by an alias), then the most important.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/domain/prompt_concept_catalog.hpp"
#include "llm/domain/port/llm_port.hpp"
#include "shared/domain/result.hpp"

namespace qv::extraction {

inline constexpr std::size_t kPromptConceptBudgetBytes = 64 * 1024;

struct PromptConceptCandidate {
  llm::LlmConceptSummary summary;
  std::vector<std::string> aliases;  // other names the concept is known by
  double importance = 0.0;
};

// The bytes one concept takes in the prompt: its fields plus the room of its
// keys and quoting.
std::size_t prompt_concept_bytes(const llm::LlmConceptSummary& summary);

// Picks concepts in this order until the budget is spent: those whose name or
// an alias occurs as whole words in the source text (case does not matter),
// then by importance, then by name and id. A concept that does not fit is
// skipped and smaller ones after it may still be taken.
std::vector<llm::LlmConceptSummary> choose_prompt_concepts(std::vector<PromptConceptCandidate> candidates,
                                                           std::string_view source_text,
                                                           std::size_t budget_bytes = kPromptConceptBudgetBytes);

// The same choice read from the catalog, so its cost follows the budget and
// the source rather than the size of the wiki: the concepts the source names,
// looked up by the words of the source, then the others in importance order, a
// page at a time until no further concept can fit.
shared::Result<std::vector<llm::LlmConceptSummary>> choose_prompt_concepts(
    const knowledge::PromptConceptCatalog& catalog, std::string_view source_text,
    std::size_t budget_bytes = kPromptConceptBudgetBytes);

}  // namespace qv::extraction
