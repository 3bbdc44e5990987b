/*
 * Runs one streamed model answer and turns its text into a checked responder output. The runtime
 * puts an assembler between the provider and the caller's sink, waits for the stream to end, then
 * parses the collected text as strict JSON and adds the usage, finish reason and provider session
 * id. The gate is a separate sink for the turn's caller, which lets started and error events
 * through once each. Both sinks guard their state with a mutex and call the inner sink without
 * holding it.
 */
#include "dialogue/commands/dialogue_runtime.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "shared/domain/unicode.hpp"
#include "shared/infrastructure/strict_json.hpp"

namespace qv::dialogue {

namespace {

// The tagged fence is tested before the bare one, otherwise the word json would stay in front of
// the payload. A text with only an opening fence still loses it, and a text without fences is just
// trimmed.
std::string_view strip_code_fence(std::string_view text) {
  text = shared::trim_white_space(text);
  if (text.size() < 3) return text;
  if (text.starts_with("```json")) {
    text.remove_prefix(7);
  } else if (text.starts_with("```")) {
    text.remove_prefix(3);
  }
  if (text.ends_with("```")) {
    text.remove_suffix(3);
    text = shared::trim_white_space(text);
  }
  return text;
}

}  // namespace

shared::DomainError llm_error_to_domain(const llm::LlmProviderError& error) {
  return llm::provider_domain_error(error);
}

llm::LlmResult<DialogueResponderOutput> parse_respond_payload(std::string_view text, llm::LlmProviderKind provider) {
  const auto invalid = [provider](std::string message) {
    return std::unexpected(llm::LlmProviderError::invalid_response(provider, std::move(message)));
  };
  auto parsed = shared::parse_json_strict(strip_code_fence(text));
  if (!parsed) return invalid("failed to parse respond stream payload: " + parsed.error());
  nlohmann::json payload = std::move(*parsed);
  DialogueResponderOutput output;
  output.provider_kind = provider;
  // The object test stands beside the lookup so that an array or a bare string ends in the same
  // error as a missing field.
  const auto answer = payload.is_object() ? payload.find("answerText") : payload.end();
  if (!payload.is_object() || answer == payload.end() || !answer->is_string()) {
    return invalid("respond stream payload missing string field `answerText`");
  }
  output.answer_text = answer->get<std::string>();
  const auto referenced = payload.find("referencedConceptIds");
  if (referenced == payload.end() || !referenced->is_array()) {
    return invalid("respond stream payload missing array field `referencedConceptIds`");
  }
  // One item of the wrong type rejects the whole payload; the items before it are not kept. An
  // empty array is valid, but an absent one is not.
  for (const auto& item : *referenced) {
    if (!item.is_string()) return invalid("respond stream payload `referencedConceptIds` contains a non-string item");
    output.referenced_concept_ids.push_back(item.get<std::string>());
  }
  const auto tools = payload.find("requestedTools");
  if (tools == payload.end() || !tools->is_array()) {
    return invalid("respond stream payload missing array field `requestedTools`");
  }
  for (const auto& tool : *tools) {
    const auto name = tool.is_object() ? tool.find("toolName") : tool.end();
    if (!tool.is_object() || name == tool.end() || !name->is_string()) {
      return invalid("requested tool missing string field `toolName`");
    }
    // The arguments stay a JSON text inside a string and are not parsed here, so an object in this
    // place is refused.
    const auto arguments = tool.find("argumentsJson");
    if (arguments == tool.end() || !arguments->is_string()) {
      return invalid("requested tool missing string field `argumentsJson`");
    }
    output.requested_tools.push_back({name->get<std::string>(), arguments->get<std::string>()});
  }
  return output;
}

// Text deltas are pieces of the JSON payload, not readable prose, so they are stored and not
// forwarded. The finish event is held back as well; other events go on to the inner sink.
llm::LlmResult<void> RespondStreamAssembler::send(llm::LlmStreamEvent event) {
  if (const auto* delta = std::get_if<llm::LlmStreamTextDelta>(&event)) {
    const shared::MutexLock lock(mutex_);
    answer_ += delta->text;
    return {};
  }
  if (const auto* finished = std::get_if<llm::LlmStreamFinished>(&event)) {
    const shared::MutexLock lock(mutex_);
    finish_reason_ = finished->finish_reason;
    // A finish event without usage leaves an earlier usage in place, while the finish reason is
    // overwritten each time.
    if (finished->usage) usage_ = finished->usage;
    return {};
  }
  return inner_.send(std::move(event));
}

// Empties the buffer as it hands the text over, so a second call returns an empty string until
// more deltas arrive.
std::string RespondStreamAssembler::take_answer() {
  const shared::MutexLock lock(mutex_);
  return std::exchange(answer_, std::string());
}

std::optional<llm::LlmUsage> RespondStreamAssembler::usage() const {
  const shared::MutexLock lock(mutex_);
  return usage_;
}

llm::LlmFinishReason RespondStreamAssembler::finish_reason() const {
  const shared::MutexLock lock(mutex_);
  return finish_reason_;
}

// Events other than started and error are dropped and reported as success, because the turn's
// caller sends the answer and the finish to the channel itself.
llm::LlmResult<void> DialogueTurnEventGate::send(llm::LlmStreamEvent event) {
  if (const auto* started = std::get_if<llm::LlmStreamStarted>(&event)) {
    return ensure_started_for_provider(started->provider);
  }
  if (std::holds_alternative<llm::LlmStreamError>(event)) {
    {
      // The flag is set under the lock before the send, so two threads cannot both pass. It stays
      // set if the send then fails, so the error is not tried again.
      const shared::MutexLock lock(mutex_);
      if (error_sent_) return {};
      error_sent_ = true;
    }
    return inner_.send(std::move(event));
  }
  return {};
}

// Called for the stream's own started event and once more by the command after the turn; whichever
// comes first sends the event and the other does nothing.
llm::LlmResult<void> DialogueTurnEventGate::ensure_started_for_provider(llm::LlmProviderKind provider) {
  {
    const shared::MutexLock lock(mutex_);
    if (started_sent_) return {};
    started_sent_ = true;
  }
  return inner_.send(llm::LlmStreamStarted{provider, llm::LlmTask::Respond});
}

bool DialogueTurnEventGate::error_sent() const {
  const shared::MutexLock lock(mutex_);
  return error_sent_;
}

shared::Result<DialogueResponderOutput> DialogueRuntime::respond(const llm::RespondRequest& request,
                                                                 llm::LlmStreamEventSink& sink) {
  if (streaming_->provider_kind() != provider_kind_) {
    return std::unexpected(shared::DomainError::infrastructure("streaming provider is not configured"));
  }
  // Lives for this one call. Its text, usage and finish reason are read only after the stream call
  // has returned, and a failed stream discards whatever text had arrived.
  RespondStreamAssembler assembler(sink);
  auto session_id = streaming_->stream_respond(request, assembler);
  if (!session_id) return std::unexpected(llm_error_to_domain(session_id.error()));
  auto output = parse_respond_payload(assembler.take_answer(), provider_kind_);
  if (!output) return std::unexpected(llm_error_to_domain(output.error()));
  output->usage = assembler.usage();
  output->finish_reason = assembler.finish_reason();
  output->provider_session_id = std::move(*session_id);
  return std::move(*output);
}

}  // namespace qv::dialogue
