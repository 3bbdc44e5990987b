/*
 * Holds three independent queues of scripted outcomes, for extract, judge_duplicates and respond,
 * and each call takes one from the front of its own. The setup methods append to the back and
 * return the provider, so a script can be written as a chain. These calls record their request
 * before looking at the script, so one that fails because the script ran out is still kept. One
 * mutex guards the queues and the request lists, while summarize has no script and reports itself
 * unavailable.
 */
#pragma once

// A provider that answers extraction requests from JSON fixtures, one per call
// in order, written as the Claude adapter's answers are (camelCase keys), and
// duplicate judgements and respond answers (text and finish reason) from
// scripts of their own. A fixture may be an error instead. Every request is
// kept for inspection; when a script runs out, the call fails.

#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "llm/domain/port/llm_port.hpp"
#include "llm/infrastructure/claude_api_answers.hpp"

namespace qv::test {

class ScriptedExtractionProvider final : public llm::LlmProvider {
 public:
  explicit ScriptedExtractionProvider(llm::LlmProviderKind kind = llm::LlmProviderKind::Mock) : kind_(kind) {}

  // An answer; the JSON is read when the call comes, as an adapter would.
  ScriptedExtractionProvider& answer(std::string json) {
    const std::lock_guard lock(mutex_);
    script_.emplace_back(std::move(json));
    return *this;
  }
  // An answer read from a fixture file.
  ScriptedExtractionProvider& answer_from_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    // A file that cannot be opened leaves the text empty, which shows only later, when the extract
    // call that takes it reports an answer that is not JSON.
    text << in.rdbuf();
    // The lock is left to answer(): the mutex is not recursive, so taking it here as well would
    // deadlock.
    return answer(std::move(text).str());
  }
  // Errors share the queue with answers, so their order is kept: after answer, fail, answer, the
  // second extract call fails and the third succeeds.
  ScriptedExtractionProvider& fail(llm::LlmProviderError error) {
    const std::lock_guard lock(mutex_);
    script_.emplace_back(std::move(error));
    return *this;
  }

  // A duplicate judgement answer (or error) for the next judge_duplicates call.
  ScriptedExtractionProvider& judge_answer(llm::JudgeDuplicateCandidatesResponse response) {
    const std::lock_guard lock(mutex_);
    judge_script_.emplace_back(std::move(response));
    return *this;
  }
  ScriptedExtractionProvider& fail_judge(llm::LlmProviderError error) {
    const std::lock_guard lock(mutex_);
    judge_script_.emplace_back(std::move(error));
    return *this;
  }
  std::vector<llm::JudgeDuplicateCandidatesRequest> judge_requests() const {
    const std::lock_guard lock(mutex_);
    return judge_requests_;
  }

  std::vector<llm::ExtractConceptsRequest> requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
  }
  // Counts failed extract calls too, but not judgements or respond calls. requests() takes the
  // lock, so this must not be called with it held.
  std::size_t calls() const { return requests().size(); }

  llm::LlmProviderKind provider_kind() const override { return kind_; }

  llm::LlmResult<llm::ExtractConceptsResponse> extract(const llm::ExtractConceptsRequest& request) override {
    // The initial empty string is only a placeholder: the block below either replaces it or
    // returns. The lock covers just the recording and the queue, and parsing runs outside it.
    std::variant<std::string, llm::LlmProviderError> next = std::string();
    {
      const std::lock_guard lock(mutex_);
      requests_.push_back(request);
      if (script_.empty()) {
        return std::unexpected(llm::LlmProviderError::execution_failed(kind_, "no scripted extraction answer"));
      }
      next = std::move(script_.front());
      script_.pop_front();
    }
    if (auto* error = std::get_if<llm::LlmProviderError>(&next)) return std::unexpected(*error);
    // The last argument turns off exceptions, so malformed text gives a discarded value, which
    // becomes an invalid_response error like any bad answer from a provider.
    const auto parsed = nlohmann::json::parse(std::get<std::string>(next), nullptr, false);
    if (parsed.is_discarded()) {
      return std::unexpected(llm::LlmProviderError::invalid_response(kind_, "scripted answer is not JSON"));
    }
    // The fixture's fields are read by the shared answer reader, and its result, response or
    // error, is returned unchanged.
    return llm::read_extract_answer(parsed);
  }
  llm::LlmResult<llm::JudgeDuplicateCandidatesResponse> judge_duplicates(
      const llm::JudgeDuplicateCandidatesRequest& request) override {
    // The script holds finished responses, so there is nothing to parse and the whole call can
    // stay under the lock.
    const std::lock_guard lock(mutex_);
    judge_requests_.push_back(request);
    if (judge_script_.empty()) {
      return std::unexpected(llm::LlmProviderError::execution_failed(kind_, "no scripted duplicate judgement"));
    }
    auto next = std::move(judge_script_.front());
    judge_script_.pop_front();
    if (auto* error = std::get_if<llm::LlmProviderError>(&next)) return std::unexpected(std::move(*error));
    return std::get<llm::JudgeDuplicateCandidatesResponse>(std::move(next));
  }
  llm::LlmResult<llm::SummarizeTextResponse> summarize(const llm::SummarizeTextRequest&) override {
    // Leaves no trace in any request list, so a test sees such a call only through this error.
    return std::unexpected(llm::LlmProviderError::unavailable(kind_, "not scripted"));
  }
  // The next respond answer: its text as the model wrote it.
  ScriptedExtractionProvider& respond_with(std::string answer_text,
                                           llm::LlmFinishReason finish = llm::LlmFinishReason::Completed) {
    const std::lock_guard lock(mutex_);
    // Only the text and the finish reason are scripted; the other fields keep their defaults.
    llm::RespondResponse response;
    response.answer_text = std::move(answer_text);
    response.finish_reason = finish;
    respond_script_.emplace_back(std::move(response));
    return *this;
  }
  ScriptedExtractionProvider& respond_fail(llm::LlmProviderError error) {
    const std::lock_guard lock(mutex_);
    respond_script_.emplace_back(std::move(error));
    return *this;
  }
  std::vector<llm::RespondRequest> respond_requests() const {
    const std::lock_guard lock(mutex_);
    return respond_requests_;
  }

  llm::LlmResult<llm::RespondResponse> respond(const llm::RespondRequest& request) override {
    const std::lock_guard lock(mutex_);
    respond_requests_.push_back(request);
    if (respond_script_.empty()) {
      return std::unexpected(llm::LlmProviderError::execution_failed(kind_, "no scripted respond answer"));
    }
    // Taken off the queue before its kind is known, so a scripted error is used up as well and the
    // next call gets the entry after it.
    auto next = std::move(respond_script_.front());
    respond_script_.pop_front();
    if (auto* error = std::get_if<llm::LlmProviderError>(&next)) return std::unexpected(*error);
    return std::get<llm::RespondResponse>(std::move(next));
  }

 private:
  // Stamped on the errors this class makes itself; scripted errors are returned as they were
  // given.
  llm::LlmProviderKind kind_;
  mutable std::mutex mutex_;
  // The string is JSON text not yet parsed, unlike the other two scripts, which hold typed
  // responses.
  std::deque<std::variant<std::string, llm::LlmProviderError>> script_;
  std::vector<llm::ExtractConceptsRequest> requests_;
  std::deque<std::variant<llm::JudgeDuplicateCandidatesResponse, llm::LlmProviderError>> judge_script_;
  std::vector<llm::JudgeDuplicateCandidatesRequest> judge_requests_;
  std::deque<std::variant<llm::RespondResponse, llm::LlmProviderError>> respond_script_;
  std::vector<llm::RespondRequest> respond_requests_;
};

}  // namespace qv::test
