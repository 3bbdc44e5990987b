#pragma once

#include <string>

#include "llm/domain/port/llm_port.hpp"
#include "maintenance/domain/theme_synthesis.hpp"

namespace qv::maintenance {

// Asks the dream pass's language model for Theme proposals with one respond call.
class ProductionThemeSynthesisProvider final : public ThemeSynthesisProvider {
 public:
  ProductionThemeSynthesisProvider(llm::LlmProvider& provider, llm::LlmLocale locale)
      : provider_(provider), locale_(locale) {}

  shared::Result<std::vector<ThemeSynthesisProposal>> synthesize_themes(const ThemeSynthesisRequest& request) override;

 private:
  llm::LlmProvider& provider_;
  llm::LlmLocale locale_;
};

std::string theme_synthesis_prompt(const ThemeSynthesisRequest& request, llm::LlmLocale locale);

}  // namespace qv::maintenance
