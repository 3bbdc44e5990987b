#pragma once

// The dialogue's responder over the streaming provider, and the two sinks that
// shape what the window sees of a turn: the assembler collects the streamed
// answer payload instead of showing it, the gate lets one started and the
// first error event of the whole turn through.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dialogue/application/handle_query.hpp"
#include "llm/domain/port/llm_port.hpp"
#include "shared/domain/mutex.hpp"

namespace qv::dialogue {

// An infrastructure error with the provider error's display text.
shared::DomainError llm_error_to_domain(const llm::LlmProviderError& error);

// The answer payload after its code fence is removed: the three fields, or the
// invalid-response error of the provider kind.
llm::LlmResult<DialogueResponderOutput> parse_respond_payload(std::string_view text, llm::LlmProviderKind provider);

class RespondStreamAssembler final : public llm::LlmStreamEventSink {
 public:
  explicit RespondStreamAssembler(llm::LlmStreamEventSink& inner) : inner_(inner) {}
  llm::LlmResult<void> send(llm::LlmStreamEvent event) override;

  std::string take_answer();
  std::optional<llm::LlmUsage> usage() const;
  llm::LlmFinishReason finish_reason() const;

 private:
  llm::LlmStreamEventSink& inner_;
  mutable shared::Mutex mutex_;
  std::string answer_ GUARDED_BY(mutex_);
  std::optional<llm::LlmUsage> usage_ GUARDED_BY(mutex_);
  llm::LlmFinishReason finish_reason_ GUARDED_BY(mutex_) = llm::LlmFinishReason::Completed;
};

class DialogueTurnEventGate final : public llm::LlmStreamEventSink {
 public:
  explicit DialogueTurnEventGate(llm::LlmStreamEventSink& inner) : inner_(inner) {}
  llm::LlmResult<void> send(llm::LlmStreamEvent event) override;
  llm::LlmResult<void> ensure_started_for_provider(llm::LlmProviderKind provider);
  bool error_sent() const;

 private:
  llm::LlmStreamEventSink& inner_;
  mutable shared::Mutex mutex_;
  bool started_sent_ GUARDED_BY(mutex_) = false;
  bool error_sent_ GUARDED_BY(mutex_) = false;
};

// The turn's settings values, copied from the settings by the command.
struct DialogueRuntimeSettings {
  std::uint32_t incremental_ingest_threshold = 10;
  llm::LlmLocale locale = llm::LlmLocale::En;
};

// Built once per query from the settings' provider: the streaming provider
// answers the turn; the plain one serves whoever needs an LlmProvider of the
// same settings (the ingest that follows a turn).
class DialogueRuntime final : public DialogueResponder, public llm::LlmProvider {
 public:
  DialogueRuntime(std::unique_ptr<llm::LlmStreamingResponder> streaming, std::unique_ptr<llm::LlmProvider> plain,
                  llm::LlmProviderKind provider_kind, DialogueRuntimeSettings settings)
      : streaming_(std::move(streaming)),
        plain_(std::move(plain)),
        provider_kind_(provider_kind),
        settings_(settings) {}

  // DialogueResponder
  shared::Result<DialogueResponderOutput> respond(const llm::RespondRequest& request,
                                                  llm::LlmStreamEventSink& sink) override;

  // LlmProvider
  llm::LlmProviderKind provider_kind() const override { return provider_kind_; }
  llm::LlmResult<llm::ExtractConceptsResponse> extract(const llm::ExtractConceptsRequest& request) override {
    return plain_->extract(request);
  }
  llm::LlmResult<llm::SummarizeTextResponse> summarize(const llm::SummarizeTextRequest& request) override {
    return plain_->summarize(request);
  }
  llm::LlmResult<llm::RespondResponse> respond(const llm::RespondRequest& request) override {
    return streaming_->respond(request);
  }

  const DialogueRuntimeSettings& settings() const { return settings_; }

 private:
  std::unique_ptr<llm::LlmStreamingResponder> streaming_;
  std::unique_ptr<llm::LlmProvider> plain_;
  llm::LlmProviderKind provider_kind_;
  DialogueRuntimeSettings settings_;
};

}  // namespace qv::dialogue
