#pragma once

// Reading what the `claude` tool answers: its JSON result envelope (the
// answer, a failure detail, the token usage) and the answer objects it holds,
// read by the structured answer readers into the port's records. Every error
// names ClaudeCodeCli; a missing list of objects names only its key.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "llm/domain/port/llm_port.hpp"
#include "llm/infrastructure/structured_answer_readers.hpp"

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

LlmResult<ExtractConceptsResponse> read_extract_answer(const nlohmann::json& answer);
LlmResult<SummarizeTextResponse> read_summarize_answer(const nlohmann::json& answer);
// answerText, referencedConceptIds and requestedTools, in that order.
LlmResult<RespondResponse> read_respond_answer(const nlohmann::json& answer, std::optional<LlmUsage> usage);
// The dialogue answer has the shape read_respond_answer accepts.
LlmResult<void> validate_respond_structured_payload(const nlohmann::json& answer);

}  // namespace qv::llm::claude_code_cli_provider
