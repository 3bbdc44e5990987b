/*
 * Holds the provider-independent half of the port: enum texts, the summary budget, token sums,
 * error translation and the default operations of LlmProvider. A failure is made by one of the
 * LlmProviderError factories, may then be given a service state, and can leave through
 * provider_domain_error, which joins its code with its display text. Enum texts are looked up by
 * position, so the tables must follow the order of the enum declarations. No state is kept between
 * calls.
 */
#include "llm/domain/port/llm_port.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "shared/domain/domain_error.hpp"
#include "shared/domain/rate_limit.hpp"

namespace qv::llm {

namespace {

// A negative enum value turns into a huge index in the cast, so the one comparison guards both
// ends. LlmTask::Respond has index 2 and yields the third text of its table.
template <class Enum, std::size_t N>
std::string_view pick(const std::array<std::string_view, N>& texts, Enum value) {
  const auto index = static_cast<std::size_t>(value);
  return index < N ? texts[index] : std::string_view("?");
}

// An enumerator added without a text here reads as "?"; raising the array size without adding the
// text would give an empty one instead.
constexpr std::array<std::string_view, 5> kKindJson{"claudeCodeCli", "claudeApi", "codexCli", "openAiApi", "mock"};
constexpr std::array<std::string_view, 5> kKindNames{"ClaudeCodeCli", "ClaudeApi", "CodexCli", "OpenAiApi", "Mock"};
constexpr std::array<std::string_view, 4> kTaskJson{"extract", "summarize", "respond", "judgeDuplicates"};
constexpr std::array<std::string_view, 4> kTaskNames{"Extract", "Summarize", "Respond", "JudgeDuplicates"};
constexpr std::array<std::string_view, 4> kLocaleNames{"En", "Ja", "Es", "Zh"};
constexpr std::array<std::string_view, 4> kLanguages{"English", "Japanese", "Spanish", "Simplified Chinese"};
constexpr std::array<std::string_view, 3> kFinishJson{"completed", "cancelled", "failed"};
constexpr std::array<std::string_view, 3> kFinishNames{"Completed", "Cancelled", "Failed"};
constexpr std::array<std::string_view, 3> kRoleJson{"system", "user", "assistant"};

}  // namespace

// The result is a view into the caller's text, not a copy, so that text must outlive it.
std::string_view summary_source_within_budget(std::string_view content) {
  if (content.size() <= kSummarySourceByteLimit) return content;
  // The byte at end is the first one left out. While it is a UTF-8 continuation byte, the cut
  // would split a character, so end moves back to that character's first byte. With a three-byte
  // character at 131071 to 131073, end goes from 131072 to 131071 and the whole character is
  // dropped.
  std::size_t end = kSummarySourceByteLimit;
  while (end > 0 && (static_cast<unsigned char>(content[end]) & 0xC0) == 0x80) --end;
  const std::string_view window = content.substr(0, end);
  // The line end itself is kept: a window of "ab\ncd" gives "ab\n".
  if (const auto line_end = window.rfind('\n'); line_end != std::string_view::npos) {
    return window.substr(0, line_end + 1);
  }
  return window;
}

std::string_view json_text(LlmProviderKind kind) {
  return pick(kKindJson, kind);
}
std::string_view json_text(LlmTask task) {
  return pick(kTaskJson, task);
}
std::string_view json_text(LlmFinishReason reason) {
  return pick(kFinishJson, reason);
}
std::string_view json_text(LlmMessageRole role) {
  return pick(kRoleJson, role);
}
std::string_view variant_name(LlmProviderKind kind) {
  return pick(kKindNames, kind);
}
std::string_view variant_name(LlmTask task) {
  return pick(kTaskNames, task);
}
std::string_view variant_name(LlmLocale locale) {
  return pick(kLocaleNames, locale);
}
std::string_view variant_name(LlmFinishReason reason) {
  return pick(kFinishNames, reason);
}
std::string_view language_name(LlmLocale locale) {
  return pick(kLanguages, locale);
}

LlmUsage usage_from_counts(std::uint32_t input_tokens, std::uint32_t output_tokens) {
  // Widening the first operand makes the addition 64-bit; in 32 bits, 4294967295 + 1 would wrap to
  // 0. Here it gives 4294967296, which the cap brings down to 4294967295, while the two separate
  // counts stay exact.
  const std::uint64_t sum = std::uint64_t{input_tokens} + output_tokens;
  const std::uint64_t cap = std::numeric_limits<std::uint32_t>::max();
  return LlmUsage{input_tokens, output_tokens, static_cast<std::uint32_t>(sum > cap ? cap : sum)};
}

// Mock only fills the provider field, and display leaves it out for this kind. Equality does
// compare it, so a fixed value keeps two validation errors with the same message equal.
LlmProviderError LlmProviderError::validation(std::string message) {
  return {Kind::Validation, LlmProviderKind::Mock, std::move(message)};
}
LlmProviderError LlmProviderError::unavailable(LlmProviderKind provider, std::string message) {
  return {Kind::Unavailable, provider, std::move(message)};
}
LlmProviderError LlmProviderError::authentication_required(LlmProviderKind provider, std::string message) {
  return {Kind::AuthenticationRequired, provider, std::move(message)};
}
LlmProviderError LlmProviderError::execution_failed(LlmProviderKind provider, std::string message) {
  return {Kind::ExecutionFailed, provider, std::move(message)};
}
LlmProviderError LlmProviderError::invalid_response(LlmProviderKind provider, std::string message) {
  return {Kind::InvalidResponse, provider, std::move(message)};
}
LlmProviderError LlmProviderError::stream_transport(std::string message) {
  return {Kind::StreamTransport, LlmProviderKind::Mock, std::move(message)};
}

// What the service said outranks the kind: an ExecutionFailed error marked Overloaded answers
// "provider.overloaded", not "provider.request_failed". Only Unstated goes on to the second
// switch.
std::string provider_error_code(const LlmProviderError& error) {
  using Kind = LlmProviderError::Kind;
  using State = LlmProviderError::ServiceState;
  switch (error.service_state()) {
    case State::RateLimited:
      // The requested wait counts only in this state; in the others it does not affect the code.
      return shared::rate_limited_code(error.retry_after_seconds());
    case State::Overloaded:
      return "provider.overloaded";
    case State::Failed:
      return "provider.service_failed";
    case State::AnswerCut:
      return "provider.answer_cut";
    case State::Declined:
      return "provider.declined";
    case State::Unstated:
      break;
  }
  switch (error.kind()) {
    case Kind::Validation:
      return shared::sanitize_validation_message(error.message());
    case Kind::Unavailable:
      return "provider.unavailable";
    case Kind::AuthenticationRequired:
      return "auth.provider.required";
    case Kind::ExecutionFailed:
      return "provider.request_failed";
    case Kind::InvalidResponse:
      return "provider.invalid_response";
    case Kind::StreamTransport:
      break;
  }
  return "infrastructure.unexpected";
}

// A validation failure passes on its bare message, without the context or the "validation error: "
// prefix of display. For other kinds both are joined: context "summary" and a stream transport
// failure "closed" give "summary: stream transport failed: closed".
shared::DomainError provider_domain_error(const LlmProviderError& error, std::string_view context) {
  if (error.kind() == LlmProviderError::Kind::Validation) return shared::DomainError::validation(error.message());
  std::string message = context.empty() ? error.display() : fmt::format("{}: {}", context, error.display());
  return shared::DomainError::infrastructure_with_code(provider_error_code(error), std::move(message));
}

// The views point at string literals, so they stay valid for the whole run. display does not add
// these words itself.
std::string_view service_state_words(LlmProviderError::ServiceState state) {
  using State = LlmProviderError::ServiceState;
  switch (state) {
    case State::RateLimited:
      return "rate limited by the service";
    case State::Overloaded:
      return "the service is overloaded";
    case State::Failed:
      return "the service failed";
    case State::AnswerCut:
      return "the answer was cut at the length limit";
    case State::Declined:
      return "the model declined";
    case State::Unstated:
      break;
  }
  return {};
}

// Providers appear under their variant names, not their JSON texts. Service state and retry wait
// are left out, so two errors that differ only there display alike.
std::string LlmProviderError::display() const {
  switch (kind_) {
    case Kind::Validation:
      return fmt::format("validation error: {}", message_);
    case Kind::Unavailable:
      return fmt::format("provider `{}` is unavailable: {}", variant_name(provider_), message_);
    case Kind::AuthenticationRequired:
      return fmt::format("provider `{}` requires authentication: {}", variant_name(provider_), message_);
    case Kind::ExecutionFailed:
      return fmt::format("provider `{}` execution failed: {}", variant_name(provider_), message_);
    case Kind::InvalidResponse:
      return fmt::format("provider `{}` returned an invalid response: {}", variant_name(provider_), message_);
    case Kind::StreamTransport:
      return "stream transport failed: " + message_;
  }
  return message_;
}

// provider_kind is virtual, so the error names the concrete provider that lacks the operation.
// execute never leads here, as its request variant has no duplicate judgement.
LlmResult<JudgeDuplicateCandidatesResponse> LlmProvider::judge_duplicates(const JudgeDuplicateCandidatesRequest&) {
  return std::unexpected(
      LlmProviderError::unavailable(provider_kind(), "duplicate judgement is not implemented for this provider"));
}

LlmResult<LlmTaskResponse> LlmProvider::execute(const LlmTaskRequest& request) {
  const auto kind = provider_kind();
  // The return type is spelled out because std::visit needs the same type from every alternative,
  // and the branches return both errors and answers.
  return std::visit(
      [&](const auto& task) -> LlmResult<LlmTaskResponse> {
        using Request = std::decay_t<decltype(task)>;
        // decay_t strips the const reference from the type of task; without it neither comparison
        // would ever match.
        if constexpr (std::is_same_v<Request, ExtractConceptsRequest>) {
          auto answer = extract(task);
          if (!answer) return std::unexpected(std::move(answer).error());
          return LlmTaskResponse{kind, std::move(*answer)};
        } else if constexpr (std::is_same_v<Request, SummarizeTextRequest>) {
          auto answer = summarize(task);
          if (!answer) return std::unexpected(std::move(answer).error());
          return LlmTaskResponse{kind, std::move(*answer)};
        } else {
          // Reached by elimination, so it stands for RespondRequest. A new alternative in
          // LlmTaskRequest would land here too and needs its own branch above.
          auto answer = respond(task);
          if (!answer) return std::unexpected(std::move(answer).error());
          return LlmTaskResponse{kind, std::move(*answer)};
        }
      },
      request);
}

}  // namespace qv::llm
