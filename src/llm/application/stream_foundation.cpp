/*
 * Streams a provider's answer to a single prompt into the caller's sink, as readable text even
 * where the provider answers in JSON. The prompt and the provider's kind are checked first; the
 * provider then streams into a wrapper that rewrites suitable text deltas and forwards each event.
 */
#include "llm/application/stream_foundation.hpp"

#include "llm/application/provider_registry.hpp"
#include "shared/domain/unicode.hpp"
#include "shared/infrastructure/strict_json.hpp"

namespace qv::llm {

LlmResult<void> FoundationVisibleTextSink::send(LlmStreamEvent event) {
  auto* delta = std::get_if<LlmStreamTextDelta>(&event);
  if (delta == nullptr || !provider_descriptor(provider_).respond_text_is_json) return inner_.send(std::move(event));
  // {"answerText":"Hi"} becomes Hi, while {"answerText":5} or text that does not parse is
  // forwarded unchanged, so no delta is lost.
  if (auto parsed = shared::parse_json(delta->text); parsed && parsed->is_object()) {
    auto answer = parsed->find("answerText");
    if (answer != parsed->end() && answer->is_string()) delta->text = answer->get<std::string>();
  }
  return inner_.send(std::move(event));
}

LlmResult<void> stream_foundation_response_with_provider(LlmStreamingResponder& provider,
                                                         const StreamFoundationRequest& request,
                                                         LlmStreamEventSink& sink) {
  const auto prompt = shared::trim_white_space(request.prompt);
  if (prompt.empty()) return std::unexpected(LlmProviderError::validation("prompt must not be empty"));
  // Compared before streaming starts, so a provider of the wrong kind never receives the prompt.
  if (provider.provider_kind() != request.expected_provider) {
    return std::unexpected(
        LlmProviderError::unavailable(request.expected_provider, "streaming provider is not configured"));
  }
  RespondRequest respond;
  respond.query = std::string(prompt);
  respond.allow_web_research = false;
  respond.locale = request.locale;
  FoundationVisibleTextSink visible(sink, provider.provider_kind());
  QV_TRY(provider.stream_respond(respond, visible));
  return {};
}

}  // namespace qv::llm
