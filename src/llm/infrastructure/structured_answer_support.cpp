/*
 * Refuses blank source content, builds a plain-text summary prompt, and carries a decoded respond
 * payload through to a stream. The payload becomes a RespondResponse, which
 * replay_respond_as_stream encodes with respond_answer_json and hands to the sink event by event.
 * The functions keep no state between calls.
 */
#include "llm/infrastructure/structured_answer_support.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shared/domain/unicode.hpp"

namespace qv::llm {

using nlohmann::json;

LlmResult<void> require_source_content(const LlmSourceDocument& source) {
  // The trimmed text serves this check only: content of just spaces and newlines is refused, while
  // other content keeps its outer white space.
  if (shared::trim_white_space(source.content).empty()) {
    return std::unexpected(LlmProviderError::validation("source content must not be empty"));
  }
  return {};
}

RespondResponse respond_response_from_payload(codex_cli_provider::RespondPayload payload,
                                              std::optional<LlmUsage> usage) {
  RespondResponse response;
  response.answer_text = std::move(payload.answer_text);
  response.referenced_concept_ids = std::move(payload.referenced_concept_ids);
  // A non-const reference, so each tool's texts can be moved out of the by-value payload.
  for (auto& tool : payload.requested_tools) {
    response.requested_tools.push_back({std::move(tool.tool_name), std::move(tool.arguments_json)});
  }
  response.usage = usage;
  response.finish_reason = LlmFinishReason::Completed;
  return response;
}

std::expected<std::string, std::string> respond_answer_json(const RespondResponse& response) {
  // An explicit array, because a default json value is null and an answer without tools would then
  // be written as null instead of [].
  json tools = json::array();
  for (const auto& tool : response.requested_tools) {
    tools.push_back(json{{"argumentsJson", tool.arguments_json}, {"toolName", tool.tool_name}});
  }
  const json answer{{"answerText", response.answer_text},
                    {"referencedConceptIds", response.referenced_concept_ids},
                    {"requestedTools", std::move(tools)}};
  // dump() throws on text that is not valid UTF-8; the catch turns that into an error value.
  try {
    return answer.dump();
  } catch (const json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

LlmResult<std::optional<std::string>> replay_respond_as_stream(const RespondResponse& response,
                                                               LlmProviderKind provider,
                                                               std::string_view provider_label,
                                                               LlmStreamEventSink& sink) {
  QV_TRY(sink.send(LlmStreamStarted{provider, LlmTask::Respond}));
  auto text = respond_answer_json(response);
  if (!text) {
    return std::unexpected(LlmProviderError::invalid_response(
        provider, fmt::format("failed to encode {} response payload: {}", provider_label, text.error())));
  }
  QV_TRY(sink.send(LlmStreamTextDelta{std::move(*text)}));
  // Finish reason and usage travel only here, since the JSON text leaves them out.
  QV_TRY(sink.send(LlmStreamFinished{response.finish_reason, response.usage}));
  return std::optional<std::string>();
}

std::string plain_summarize_prompt(std::string_view first_line, const SummarizeTextRequest& request) {
  const auto& source = request.source;
  // Arguments fill the six placeholders by position; braces inside the content are not read as
  // placeholders.
  return fmt::format(
      "{}\n\nTask: summarize the source below.\nRules:\n- Write human-facing summary/title text in {}.\nSource ID: "
      "{}\nTitle: {}\nSource Type: {}\n\nContent:\n{}",
      first_line, language_name(request.locale), source.source_id, source.title.value_or("(untitled)"),
      source.source_type, summary_source_within_budget(source.content));
}

}  // namespace qv::llm
