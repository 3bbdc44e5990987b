#pragma once

// What the adapters that decode one whole JSON answer into payload records
// share (the OpenAI Responses adapter and the Codex command-line adapter read
// the same records): the blank-content check, the mismatch error, the answer
// record of a decoded respond payload, the replay of a finished answer as a
// stream, and the plain-text summary prompt.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "llm/domain/port/llm_port.hpp"
#include "llm/infrastructure/codex_cli_payloads.hpp"

namespace qv::llm {

// Validation "source content must not be empty" for content that is blank.
LlmResult<void> require_source_content(const LlmSourceDocument& source);

// The decoded record, or InvalidResponse for the provider with
// "{provider_label} {operation} payload mismatch: {reason}".
template <class T>
LlmResult<T> payload_or_mismatch(codex_cli_provider::Decoded<T> decoded, LlmProviderKind provider,
                                 std::string_view provider_label, std::string_view operation) {
  if (!decoded) {
    return std::unexpected(LlmProviderError::invalid_response(
        provider,
        std::string(provider_label) + " " + std::string(operation) + " payload mismatch: " + decoded.error()));
  }
  return std::move(*decoded);
}

// The port's answer of a decoded respond payload: always completed.
RespondResponse respond_response_from_payload(codex_cli_provider::RespondPayload payload,
                                              std::optional<LlmUsage> usage);

// {"answerText","referencedConceptIds","requestedTools":[{"argumentsJson","toolName"}]},
// compact, keys ascending; the writer's message when the texts cannot be written.
std::expected<std::string, std::string> respond_answer_json(const RespondResponse& response);

// Neither adapter streams on the wire: the finished answer is replayed as
// started, one delta holding respond_answer_json, and finished. An answer that
// cannot be written is InvalidResponse "failed to encode {provider_label}
// response payload: {reason}" after the start was sent. Returns no session id.
LlmResult<std::optional<std::string>> replay_respond_as_stream(const RespondResponse& response,
                                                               LlmProviderKind provider,
                                                               std::string_view provider_label,
                                                               LlmStreamEventSink& sink);

// The first line, then the summary task, the language rule, the source's id,
// title ("(untitled)" when none) and type, and the content untrimmed within
// its budget (summary_source_within_budget).
std::string plain_summarize_prompt(std::string_view first_line, const SummarizeTextRequest& request);

}  // namespace qv::llm
