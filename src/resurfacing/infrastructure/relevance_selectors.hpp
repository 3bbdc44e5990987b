#pragma once

// The two selectors: one asks the language model with the fixed "Manual
// Recall" prompt, the other stands in when no provider could be built.

#include <memory>
#include <string>

#include "llm/domain/port/llm_port.hpp"
#include "resurfacing/domain/resurface_model.hpp"

namespace qv::resurfacing {

class LlmResurfaceRelevanceSelector final : public ResurfaceRelevanceSelector {
 public:
  LlmResurfaceRelevanceSelector(std::unique_ptr<llm::LlmProvider> provider, llm::LlmLocale locale)
      : provider_(std::move(provider)), locale_(locale) {}
  SelectionResult<ResurfaceRelevanceResponse> select(const ResurfaceRelevanceRequest& request) override;

 private:
  std::unique_ptr<llm::LlmProvider> provider_;
  llm::LlmLocale locale_;
};

class UnavailableResurfaceRelevanceSelector final : public ResurfaceRelevanceSelector {
 public:
  explicit UnavailableResurfaceRelevanceSelector(std::string reason) : reason_(std::move(reason)) {}
  SelectionResult<ResurfaceRelevanceResponse> select(const ResurfaceRelevanceRequest& request) override;

 private:
  std::string reason_;
};

// The prompt the model is given, and the estimated tokens of the request.
std::string resurface_selection_prompt(const ResurfaceRelevanceRequest& request, llm::LlmLocale locale);
std::uint32_t resurface_input_token_estimate(const ResurfaceRelevanceRequest& request);
// The answer with a json code fence removed, parsed; InvalidResponse when it does not read.
SelectionResult<ResurfaceRelevanceResponse> parse_selection_answer(std::string_view answer_text);

}  // namespace qv::resurfacing
