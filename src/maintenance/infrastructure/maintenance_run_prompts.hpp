#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "llm/domain/port/llm_port.hpp"
#include "shared/domain/result.hpp"

namespace qv::maintenance {

// The input JSON of a maintenance prompt: keys in alphabetical order, two-space
// indentation; "{}" when it cannot be written (text that is no UTF-8).
std::string pretty_prompt_json(const nlohmann::json& input);

// The labels of one prompt's failures, e.g. "level judgement provider".
struct MaintenancePromptLabels {
  std::string_view provider;
};

// Asks respond once with the prompt (no history, no context, no session) and
// reads the whole answer text as JSON. Failures, all Infrastructure:
// "{provider} failed: {}" (the provider's error), "{provider} did not complete"
// (a finish reason other than Completed), "{provider} returned invalid JSON: {}".
shared::Result<nlohmann::json> ask_for_json(llm::LlmProvider& provider, llm::LlmLocale locale, std::string prompt,
                                            MaintenancePromptLabels labels);

// The same, for an answer that must be an object holding a list under key:
// that list, its shape checked (reported as invalid JSON when wrong).
shared::Result<nlohmann::json> ask_for_json_list(llm::LlmProvider& provider, llm::LlmLocale locale, std::string prompt,
                                                 MaintenancePromptLabels labels, std::string_view key);

// The reader's message for an answer of the wrong shape, reported as invalid JSON.
shared::DomainError invalid_answer(MaintenancePromptLabels labels, std::string_view reason);

}  // namespace qv::maintenance
