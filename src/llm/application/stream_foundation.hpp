#pragma once

#include <string_view>

#include "llm/domain/port/llm_port.hpp"

namespace qv::llm {

// Turns a structured answer into visible text: for a provider whose stream
// delivers the whole JSON answer as one delta, a delta that is a JSON object
// with a string "answerText" becomes that string. Everything else passes as it is.
class FoundationVisibleTextSink final : public LlmStreamEventSink {
 public:
  FoundationVisibleTextSink(LlmStreamEventSink& inner, LlmProviderKind provider) : inner_(inner), provider_(provider) {}
  LlmResult<void> send(LlmStreamEvent event) override;

 private:
  LlmStreamEventSink& inner_;
  LlmProviderKind provider_;
};

struct StreamFoundationRequest {
  std::string_view prompt;
  LlmLocale locale = LlmLocale::En;
  // The kind the settings select; a provider of another kind is refused.
  LlmProviderKind expected_provider = LlmProviderKind::ClaudeApi;
};

// Streams one answer to a bare prompt (no history, context or tools).
LlmResult<void> stream_foundation_response_with_provider(LlmStreamingResponder& provider,
                                                         const StreamFoundationRequest& request,
                                                         LlmStreamEventSink& sink);

}  // namespace qv::llm
