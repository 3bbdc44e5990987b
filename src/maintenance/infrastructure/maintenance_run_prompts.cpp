/*
 * Sends one prompt to the language model and turns its answer into JSON, or into an error that
 * begins with the caller's label. ask_for_json covers the call, the finish reason and the parsing;
 * ask_for_json_list builds on it and takes out the array under one key.
 */
#include "maintenance/infrastructure/maintenance_run_prompts.hpp"

#include <fmt/format.h>

#include "shared/infrastructure/strict_json.hpp"

namespace qv::maintenance {

std::string pretty_prompt_json(const nlohmann::json& input) {
  try {
    return input.dump(2);
  } catch (const nlohmann::json::exception&) {
    return "{}";
  }
}

shared::DomainError invalid_answer(MaintenancePromptLabels labels, std::string_view reason) {
  return shared::DomainError::infrastructure(fmt::format("{} returned invalid JSON: {}", labels.provider, reason));
}

shared::Result<nlohmann::json> ask_for_json(llm::LlmProvider& provider, llm::LlmLocale locale, std::string prompt,
                                            MaintenancePromptLabels labels) {
  llm::RespondRequest request;
  request.query = std::move(prompt);
  request.locale = locale;
  auto answer = provider.respond(request);
  if (!answer) {
    return std::unexpected(
        shared::DomainError::infrastructure(fmt::format("{} failed: {}", labels.provider, answer.error().display())));
  }
  // Checked before parsing, so that a cut-off answer is reported as incomplete and not as invalid
  // JSON.
  if (answer->finish_reason != llm::LlmFinishReason::Completed) {
    return std::unexpected(shared::DomainError::infrastructure(fmt::format("{} did not complete", labels.provider)));
  }
  auto parsed = shared::parse_json_strict(answer->answer_text);
  if (!parsed) return std::unexpected(invalid_answer(labels, parsed.error()));
  return std::move(*parsed);
}

shared::Result<nlohmann::json> ask_for_json_list(llm::LlmProvider& provider, llm::LlmLocale locale, std::string prompt,
                                                 MaintenancePromptLabels labels, std::string_view key) {
  nlohmann::json answer = QV_TRY(ask_for_json(provider, locale, std::move(prompt), labels));
  // find on a non-object returns end(), so without this check an answer of [] would be reported as
  // a missing field.
  if (!answer.is_object()) return std::unexpected(invalid_answer(labels, "expected an object"));
  const auto items = answer.find(key);
  if (items == answer.end()) return std::unexpected(invalid_answer(labels, fmt::format("missing field `{}`", key)));
  // For the key "judgements", {"judgements":null} fails here, while {"judgements":[]} passes as an
  // empty list. Other keys of the object are ignored.
  if (!items->is_array()) return std::unexpected(invalid_answer(labels, fmt::format("`{}` must be an array", key)));
  return std::move(*items);
}

}  // namespace qv::maintenance
