/*
 * Gives the LLM tests readable failure output and two hand-written doubles. The PrintTo overloads
 * sit in the namespace of the error types because GoogleTest finds them by argument-dependent
 * lookup. The sink stands at the receiving end of a stream, the client at the answering end of a
 * request. Both keep what they were given in public fields, which a test sets up before the call
 * and reads after it.
 */
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <ostream>
#include <vector>

#include "llm/domain/port/llm_port.hpp"
#include "llm/infrastructure/claude_api_client.hpp"
#include "llm/infrastructure/claude_code_cli_runner.hpp"
#include "llm/infrastructure/codex_cli_runner.hpp"
#include "llm/infrastructure/openai_api_client.hpp"

namespace qv::llm {

// Readable failure output for the port's error and the client's.
inline void PrintTo(const LlmProviderError& error, std::ostream* out) {
  *out << error.display();
}
inline void PrintTo(const ClaudeApiError& error, std::ostream* out) {
  *out << error.debug();
}
inline void PrintTo(const ClaudeCodeCliError& error, std::ostream* out) {
  *out << error.debug();
}
inline void PrintTo(const CodexCliError& error, std::ostream* out) {
  *out << error.debug();
}
inline void PrintTo(const OpenAiApiError& error, std::ostream* out) {
  *out << error.debug();
}

}  // namespace qv::llm

namespace qv::llm::testing {

// Keeps every event; fails every send from the n-th on (counted from 0) when told to.
class RecordingStreamSink final : public LlmStreamEventSink {
 public:
  LlmResult<void> send(LlmStreamEvent event) override {
    // Failed sends are counted too, so attempts can run ahead of events. With fail_from at 2,
    // sends 0 and 1 are kept, and send 2 and those after it fail without being stored.
    const auto index = attempts++;
    if (fail_from && index >= *fail_from) {
      return std::unexpected(LlmProviderError::stream_transport("the window closed the channel"));
    }
    events.push_back(std::move(event));
    return {};
  }
  std::vector<LlmStreamEvent> events;
  std::optional<std::size_t> fail_from;
  std::size_t attempts = 0;
};

// Answers each send_message with the next scripted result and keeps the requests.
class ScriptedClaudeClient final : public ClaudeApiClient {
 public:
  ClaudeApiResult<ClaudeApiResponse> send_message(const ClaudeApiRequest& request) const override {
    std::lock_guard lock(mutex_);
    // Recorded before the script is looked at, so a call that finds no answer left still shows up
    // in requests.
    requests.push_back(request);
    if (answers.empty()) return std::unexpected(ClaudeApiError::execution_failed("no scripted answer"));
    auto next = std::move(answers.front());
    answers.pop_front();
    return next;
  }
  ClaudeApiResult<void> send_message_stream(const ClaudeApiRequest& request,
                                            const ClaudeApiStreamCallback&) const override {
    std::lock_guard lock(mutex_);
    requests.push_back(request);
    return std::unexpected(ClaudeApiError::execution_failed("streams are not scripted"));
  }
  void answer_text(std::string text, std::optional<LlmUsage> usage = std::nullopt) {
    answers.push_back(ClaudeApiResponse{std::move(text), usage});
  }

  // Mutable, like the two fields below, because the interface's sends are const and yet record the
  // request and use up an answer.
  mutable std::mutex mutex_;
  mutable std::deque<ClaudeApiResult<ClaudeApiResponse>> answers;
  mutable std::vector<ClaudeApiRequest> requests;
};

}  // namespace qv::llm::testing
