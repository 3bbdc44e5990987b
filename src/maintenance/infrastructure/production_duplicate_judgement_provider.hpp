/*
 * Connects the maintenance side's duplicate judging to the language model port, with free
 * functions for the conversion and a class for the call.
 */
#pragma once

#include "llm/domain/port/llm_port.hpp"
#include "maintenance/domain/duplicate_judgement.hpp"

namespace qv::maintenance {

llm::LlmDuplicateJudgementConcept llm_duplicate_judgement_concept(const ConceptSummary& summary);
llm::LlmDuplicateJudgementCandidate llm_duplicate_judgement_candidate(const DuplicateJudgementCandidate& candidate);

// Judges through the selected provider's judge_duplicates call.
class ProductionDuplicateJudgementProvider final : public DuplicateJudgementProvider {
 public:
  ProductionDuplicateJudgementProvider(llm::LlmProvider& provider, llm::LlmLocale locale)
      : provider_(provider), locale_(locale) {}

  shared::Result<std::vector<RawDuplicateJudgement>> judge(DuplicateJudgementRequest request) override;

 private:
  // Held by reference and not owned, so the provider must outlive this object.
  llm::LlmProvider& provider_;
  llm::LlmLocale locale_;
};

}  // namespace qv::maintenance
