#pragma once

// The prompts, answer schemas and answer readers of the Claude Messages API
// adapter. The rules texts and the policy fragment are shared with the other
// adapters, which write the same words.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "llm/domain/port/llm_port.hpp"

namespace qv::llm {

// Two-space indented JSON, keys in ascending order; a value that cannot be
// written gives {"serializationError":"..."}.
std::string pretty_json(const nlohmann::json& value);
nlohmann::json source_json(const LlmSourceDocument& document);
nlohmann::json tool_json(const LlmToolDefinition& tool);
nlohmann::json annotation_json(const LlmPendingAnnotation& annotation);
// The trimmed content, or Validation "source_id must not be empty" / "source content must not be empty".
LlmResult<std::string> validate_source_document(const LlmSourceDocument& document);
// Empty for an absent or blank fragment, else the fragment between two fixed texts.
std::string schema_policy_fragment(const std::optional<std::string>& workspace_schema_prompt);

std::string build_extract_prompt(const ExtractConceptsRequest& request);
std::string build_respond_prompt(const RespondRequest& request);
std::string build_summarize_prompt(const SummarizeTextRequest& request);
nlohmann::json extract_schema();
nlohmann::json respond_schema();
nlohmann::json summarize_schema();

// Removes a surrounding fence of three backticks (with an optional "json" tag).
std::string strip_json_fence(std::string_view text);

// Field readers of the answers; every failure is InvalidResponse for ClaudeApi.
LlmResult<std::string> required_string_field(const nlohmann::json& object, std::string_view key, LlmTask task);
LlmResult<std::optional<std::string>> optional_string_field(const nlohmann::json& object, std::string_view key,
                                                            LlmTask task);
LlmResult<std::vector<std::string>> string_array_field(const nlohmann::json& object, std::string_view key,
                                                       LlmTask task);
LlmResult<std::vector<std::int64_t>> integer_array_field(const nlohmann::json& object, std::string_view key,
                                                         LlmTask task);
LlmResult<std::vector<nlohmann::json>> object_array_field(const nlohmann::json& object, std::string_view key,
                                                          LlmTask task);
LlmResult<std::vector<nlohmann::json>> optional_object_array_field(const nlohmann::json& object, std::string_view key,
                                                                   LlmTask task);

LlmResult<LlmToolCallRequest> parse_tool_call_request(const nlohmann::json& item);
LlmResult<SurpriseLevel> parse_surprise_level(std::string_view text);

// The answers as the port's records.
LlmResult<ExtractConceptsResponse> read_extract_answer(const nlohmann::json& answer);
LlmResult<RespondResponse> read_respond_answer(const nlohmann::json& answer, std::optional<LlmUsage> usage);
LlmResult<SummarizeTextResponse> read_summarize_answer(const nlohmann::json& answer);

}  // namespace qv::llm
