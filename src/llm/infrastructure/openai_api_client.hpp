#pragma once

// The blocking HTTP client of the OpenAI Responses endpoint ("/v1/responses").
// Every request asks for one answer in the strict JSON-schema output format
// "quorvellin_response". Redirects are never followed, so the bearer key can
// never reach another host, and TLS verification stays on. Only what never
// reached the service is tried again (three attempts in all): a failed
// connection, or a time-out before the request went out.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "llm/domain/port/llm_port.hpp"
#include "shared/domain/clock.hpp"
#include "shared/infrastructure/http_client.hpp"

namespace qv::llm {

struct OpenAiApiRequest {
  std::string model;
  std::string instructions;
  std::string input;
  std::optional<std::string> reasoning_effort;
  nlohmann::json schema;
};

struct OpenAiApiResponse {
  std::string text;
  std::optional<LlmUsage> usage;
};

class OpenAiApiError {
 public:
  enum class Kind { AuthenticationRequired, ExecutionFailed, InvalidResponse, Transport };

  static OpenAiApiError authentication_required(std::string detail) {
    return {Kind::AuthenticationRequired, std::move(detail), {}};
  }
  static OpenAiApiError execution_failed(std::string detail) { return {Kind::ExecutionFailed, std::move(detail), {}}; }
  static OpenAiApiError invalid_response(std::string detail) { return {Kind::InvalidResponse, std::move(detail), {}}; }
  static OpenAiApiError transport(shared::HttpError failure);
  // A call the service answered with what it is in or what became of the
  // answer (rate limited, overloaded, failed, cut, declined).
  // A rate limit may carry the wait the service asked for, in whole seconds.
  static OpenAiApiError service(LlmProviderError::ServiceState state, std::string detail,
                                std::optional<std::uint32_t> retry_after_seconds = std::nullopt) {
    OpenAiApiError error(Kind::ExecutionFailed, std::move(detail), {});
    error.service_state_ = state;
    error.retry_after_seconds_ = retry_after_seconds;
    return error;
  }

  Kind kind() const noexcept { return kind_; }
  LlmProviderError::ServiceState service_state() const noexcept { return service_state_; }
  const std::optional<std::uint32_t>& retry_after_seconds() const noexcept { return retry_after_seconds_; }
  // The detail of the first three kinds; for Transport the failure's description.
  const std::string& detail() const noexcept { return detail_; }
  // The HTTP client's failure of a Transport error.
  const std::optional<shared::HttpError>& failure() const noexcept { return failure_; }
  // ExecutionFailed { detail: "..." } or Transport(...), for diagnostic lines.
  std::string debug() const;
  // The port's error for provider OpenAiApi: the same kind for the first three,
  // ExecutionFailed with the failure's description for Transport.
  LlmProviderError to_provider_error() const;

  friend bool operator==(const OpenAiApiError& a, const OpenAiApiError& b) {
    return a.kind_ == b.kind_ && a.detail_ == b.detail_ && a.service_state_ == b.service_state_ &&
           a.retry_after_seconds_ == b.retry_after_seconds_;
  }

 private:
  OpenAiApiError(Kind kind, std::string detail, std::optional<shared::HttpError> failure)
      : kind_(kind), detail_(std::move(detail)), failure_(std::move(failure)) {}
  Kind kind_;
  std::string detail_;
  std::optional<shared::HttpError> failure_;
  LlmProviderError::ServiceState service_state_ = LlmProviderError::ServiceState::Unstated;
  std::optional<std::uint32_t> retry_after_seconds_;
};

template <class T>
using OpenAiApiResult = std::expected<T, OpenAiApiError>;

// Usable from several threads at once.
class OpenAiApiClient {
 public:
  virtual ~OpenAiApiClient() = default;
  virtual OpenAiApiResult<OpenAiApiResponse> send_message(const OpenAiApiRequest& request) const = 0;
};

// The vendor's public API address, or the build's configured one.
std::string default_openai_api_base_url();

struct HttpOpenAiApiClientOptions {
  // Scheme, host and optional port, without a trailing slash; "/v1/responses" is appended.
  std::string base_url = default_openai_api_base_url();
  // The answer comes whole when the model is done, which at the highest
  // effort the settings offer can take many minutes.
  shared::HttpTimeouts timeouts{std::chrono::seconds(10), std::chrono::minutes(15)};
  // Waits between transport attempts on this clock, never null; tests bring a
  // stepped one to record the delays.
  const shared::Clock* clock = &shared::system_clock();
};

class HttpOpenAiApiClient final : public OpenAiApiClient {
 public:
  explicit HttpOpenAiApiClient(std::string api_key, HttpOpenAiApiClientOptions options = {});

  OpenAiApiResult<OpenAiApiResponse> send_message(const OpenAiApiRequest& request) const override;

  const std::string& url() const noexcept { return url_; }

 private:
  std::string api_key_;
  std::string url_;
  HttpOpenAiApiClientOptions options_;
};

// The compact request body, every object's keys in ascending order.
std::string openai_responses_request_body(const OpenAiApiRequest& request);
// Reads a success body: the output text of the message items and the optional
// usage. A refusal, an answer the service left incomplete (cut at the length
// limit, or stopped by its content filter) and one it failed are errors that
// say so.
OpenAiApiResult<OpenAiApiResponse> read_openai_responses_answer(std::string_view body);
// The usage object of an answer: the three counts, all required; an array of
// three counts is read in the same order.
std::expected<LlmUsage, std::string> read_openai_usage(const nlohmann::json& usage);
// The message of an error envelope {"error":{"message":...}}, else the first
// non-blank line of the body, else "OpenAI API request failed.".
std::string sanitize_error_detail(std::string_view body);

}  // namespace qv::llm
