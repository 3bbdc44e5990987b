#pragma once

// Reading what the `claude` tool answers: its JSON result envelope (the
// answer, a failure detail, the token usage) and the field and item readers
// that turn an answer object into the port's records. The readers check shape
// only; concept extraction judges the values. Every error names ClaudeCodeCli.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "llm/domain/port/llm_port.hpp"

namespace qv::llm::claude_code_cli_provider {

struct StructuredOutcome {
  nlohmann::json answer;
  std::optional<LlmUsage> usage;
};

// The envelope must be {"type": "result", ...}; "is_error" true is a failed
// run; "structured_output" is preferred over "result".
LlmResult<StructuredOutcome> parse_structured_result(LlmTask task, const nlohmann::json& payload);
// An object or list as it is; a text with an optional ``` or ```json fence parsed as JSON.
LlmResult<nlohmann::json> parse_json_from_result_value(const nlohmann::json& value, LlmTask task);
// The "errors" texts joined by "; ", else the subtype, else an unknown error.
std::string error_detail_from_payload(const nlohmann::json& payload);
// The four counts of "usage", cache reads and writes counted as input, each clamped to 32 bits.
std::optional<LlmUsage> usage_from_payload(const nlohmann::json& payload);

LlmResult<std::string> required_string_field(const nlohmann::json& object, std::string_view key, LlmTask task);
LlmResult<std::optional<std::string>> optional_string_field(const nlohmann::json& object, std::string_view key,
                                                            LlmTask task);
// Every item is checked to be an object before any is read.
LlmResult<std::vector<nlohmann::json>> object_array_field(const nlohmann::json& object, std::string_view key);
// A missing member is an empty list; null is not missing.
LlmResult<std::vector<nlohmann::json>> optional_object_array_field(const nlohmann::json& object, std::string_view key);
// A list of texts under key, named with the task when it is not a list.
LlmResult<std::vector<std::string>> string_list_field(const nlohmann::json& object, std::string_view key, LlmTask task);
LlmResult<std::vector<std::string>> string_array_field(const nlohmann::json& object);
LlmResult<std::vector<std::int64_t>> integer_array_field(const nlohmann::json& object);
LlmResult<SurpriseLevel> parse_surprise_level(std::string_view text);

LlmResult<ExtractConceptsResponse> read_extract_answer(const nlohmann::json& answer);
LlmResult<SummarizeTextResponse> read_summarize_answer(const nlohmann::json& answer);
// answerText, referencedConceptIds and requestedTools, in that order.
LlmResult<RespondResponse> read_respond_answer(const nlohmann::json& answer, std::optional<LlmUsage> usage);
LlmResult<LlmToolCallRequest> parse_tool_call_request(const nlohmann::json& item);
// The dialogue answer has the shape read_respond_answer accepts.
LlmResult<void> validate_respond_structured_payload(const nlohmann::json& answer);

}  // namespace qv::llm::claude_code_cli_provider
