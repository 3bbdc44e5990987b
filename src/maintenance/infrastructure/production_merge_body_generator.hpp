#pragma once

#include "llm/domain/port/llm_port.hpp"
#include "maintenance/domain/merge_body_generator.hpp"

namespace qv::maintenance {

// Asks the selected provider, in one respond call, for the merged body.
class ProductionMergeBodyGenerator final : public MergeBodyGenerator {
 public:
  ProductionMergeBodyGenerator(llm::LlmProvider& provider, llm::LlmLocale locale)
      : provider_(provider), locale_(locale) {}

  shared::Result<std::string> generate(const MergeBodyRequest& request) override;

  // The prompt of one request, as sent.
  std::string prompt_for(const MergeBodyRequest& request) const;

 private:
  llm::LlmProvider& provider_;
  llm::LlmLocale locale_;
};

}  // namespace qv::maintenance
