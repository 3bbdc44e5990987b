#pragma once

#include <string>

#include "llm/domain/port/llm_port.hpp"
#include "maintenance/domain/level_judgement.hpp"

namespace qv::maintenance {

// Asks the dream pass's language model for the levels with one respond call per request.
class ProductionLevelJudgementProvider final : public LevelJudgementProvider {
 public:
  ProductionLevelJudgementProvider(llm::LlmProvider& provider, llm::LlmLocale locale)
      : provider_(provider), locale_(locale) {}

  shared::Result<std::vector<LevelJudgement>> judge_levels(const LevelJudgementRequest& request) override;

 private:
  llm::LlmProvider& provider_;
  llm::LlmLocale locale_;
};

// The prompt of one judgement request.
std::string level_judgement_prompt(const LevelJudgementRequest& request, llm::LlmLocale locale);

}  // namespace qv::maintenance
