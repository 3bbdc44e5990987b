#pragma once

// The prompts, answer schemas and answer readers of the Claude Messages API
// adapter. The rules texts and the policy fragment are shared with the other
// adapters, which write the same words.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "llm/domain/port/llm_port.hpp"
#include "llm/infrastructure/structured_answer_readers.hpp"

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

// The answers as the port's records; every failure is InvalidResponse for
// ClaudeApi, and a missing list names the task.
LlmResult<ExtractConceptsResponse> read_extract_answer(const nlohmann::json& answer);
LlmResult<RespondResponse> read_respond_answer(const nlohmann::json& answer, std::optional<LlmUsage> usage);
LlmResult<SummarizeTextResponse> read_summarize_answer(const nlohmann::json& answer);

}  // namespace qv::llm
