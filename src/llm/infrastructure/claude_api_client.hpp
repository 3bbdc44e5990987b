#pragma once

// The blocking HTTP client of the Claude Messages endpoint ("/v1/messages"):
// the one-shot call and the server-sent event stream, with their shared
// transport retry loop. Redirects are never followed, so the key header can
// never reach another host, and TLS verification stays on.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "llm/domain/port/llm_port.hpp"
#include "shared/domain/clock.hpp"
#include "shared/infrastructure/http_client.hpp"

namespace qv::llm {

struct ClaudeApiRequest {
  std::string model;
  std::string system;
  std::string user_message;
};

struct ClaudeApiResponse {
  std::string text;
  std::optional<LlmUsage> usage;
};

class ClaudeApiError {
 public:
  enum class Kind { AuthenticationRequired, ExecutionFailed, InvalidResponse };

  ClaudeApiError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  static ClaudeApiError authentication_required(std::string detail) {
    return {Kind::AuthenticationRequired, std::move(detail)};
  }
  static ClaudeApiError execution_failed(std::string detail) { return {Kind::ExecutionFailed, std::move(detail)}; }
  static ClaudeApiError invalid_response(std::string detail) { return {Kind::InvalidResponse, std::move(detail)}; }
  // A call the service answered with what it is in (rate limited, overloaded, failed).
  // A rate limit may carry the wait the service asked for, in whole seconds.
  static ClaudeApiError service(LlmProviderError::ServiceState state, std::string detail,
                                std::optional<std::uint32_t> retry_after_seconds = std::nullopt) {
    ClaudeApiError error(Kind::ExecutionFailed, std::move(detail));
    error.service_state_ = state;
    error.retry_after_seconds_ = retry_after_seconds;
    return error;
  }

  Kind kind() const noexcept { return kind_; }
  LlmProviderError::ServiceState service_state() const noexcept { return service_state_; }
  const std::optional<std::uint32_t>& retry_after_seconds() const noexcept { return retry_after_seconds_; }
  const std::string& detail() const noexcept { return detail_; }
  // ExecutionFailed { detail: "..." }, for diagnostic lines.
  std::string debug() const;
  // The port's error of the same kind for provider ClaudeApi, with the detail as message.
  LlmProviderError to_provider_error() const;

  friend bool operator==(const ClaudeApiError&, const ClaudeApiError&) = default;

 private:
  Kind kind_;
  std::string detail_;
  LlmProviderError::ServiceState service_state_ = LlmProviderError::ServiceState::Unstated;
  std::optional<std::uint32_t> retry_after_seconds_;
};

template <class T>
using ClaudeApiResult = std::expected<T, ClaudeApiError>;

// What the stream of one answer carries, in stream order.
struct ClaudeStreamTextDelta {
  std::string text;  // never empty
  friend bool operator==(const ClaudeStreamTextDelta&, const ClaudeStreamTextDelta&) = default;
};
struct ClaudeStreamUsage {
  std::optional<std::uint32_t> input_tokens;
  std::optional<std::uint32_t> output_tokens;
  friend bool operator==(const ClaudeStreamUsage&, const ClaudeStreamUsage&) = default;
};
struct ClaudeStreamStop {
  // The stop reason, or kMessageStopSentinel for the closing frame.
  std::string reason;
  friend bool operator==(const ClaudeStreamStop&, const ClaudeStreamStop&) = default;
};
struct ClaudeStreamErrorFrame {
  std::string message;
  // The error's type ("overloaded_error", "rate_limit_error", "api_error", …), empty when the frame names none.
  std::string type{};
  friend bool operator==(const ClaudeStreamErrorFrame&, const ClaudeStreamErrorFrame&) = default;
};
using ClaudeApiStreamEvent =
    std::variant<ClaudeStreamTextDelta, ClaudeStreamUsage, ClaudeStreamStop, ClaudeStreamErrorFrame>;
inline constexpr std::string_view kMessageStopSentinel = "__message_stop_sentinel__";

// Called once per event while the answer arrives; an error stops the stream.
using ClaudeApiStreamCallback = std::function<ClaudeApiResult<void>(ClaudeApiStreamEvent event)>;

// Usable from several threads at once.
class ClaudeApiClient {
 public:
  virtual ~ClaudeApiClient() = default;
  virtual ClaudeApiResult<ClaudeApiResponse> send_message(const ClaudeApiRequest& request) const = 0;
  virtual ClaudeApiResult<void> send_message_stream(const ClaudeApiRequest& request,
                                                    const ClaudeApiStreamCallback& on_event) const = 0;
};

// The vendor's public API address, or the build's configured one.
std::string default_claude_api_base_url();

struct HttpClaudeApiClientOptions {
  // Scheme, host and optional port, without a trailing slash; "/v1/messages" is appended.
  std::string base_url = default_claude_api_base_url();
  shared::HttpTimeouts timeouts{std::chrono::seconds(10), std::chrono::seconds(120)};
  // A one-shot answer comes whole when the model is done, which at a high
  // effort can take many minutes: its total limit is this, not the one above.
  std::chrono::milliseconds one_shot_total = std::chrono::minutes(15);
  // A stream's answer arrives for as long as the model writes: its total
  // above bounds the wait for the head only, the gap between two chunks is
  // bounded by stream_idle and the whole answer by stream_body.
  std::chrono::seconds stream_idle{60};
  std::chrono::milliseconds stream_body = std::chrono::minutes(30);
  // Waits between transport attempts on this clock, never null; tests bring a
  // stepped one to record the delays.
  const shared::Clock* clock = &shared::system_clock();
};

class HttpClaudeApiClient final : public ClaudeApiClient {
 public:
  explicit HttpClaudeApiClient(std::string api_key, HttpClaudeApiClientOptions options = {});

  ClaudeApiResult<ClaudeApiResponse> send_message(const ClaudeApiRequest& request) const override;
  ClaudeApiResult<void> send_message_stream(const ClaudeApiRequest& request,
                                            const ClaudeApiStreamCallback& on_event) const override;

  const std::string& url() const noexcept { return url_; }

 private:
  shared::HttpRequest build_request(const ClaudeApiRequest& request, bool stream) const;

  std::string api_key_;
  std::string url_;
  HttpClaudeApiClientOptions options_;
};

// Reads a server-sent event stream of the Messages API line by line and turns
// its frames into events. Chunks may split lines anywhere.
class ClaudeSseReader {
 public:
  explicit ClaudeSseReader(const ClaudeApiStreamCallback& on_event) : on_event_(on_event) {}
  ClaudeApiResult<void> feed(std::string_view chunk);
  // The end of the body: handles a last line without a line feed and fails
  // when the stream never reached its closing frame.
  ClaudeApiResult<void> finish();

 private:
  ClaudeApiResult<void> handle_line(std::string_view line);
  ClaudeApiResult<void> handle_frame(const nlohmann::json& frame);

  const ClaudeApiStreamCallback& on_event_;
  std::string pending_;
  std::optional<std::string> event_name_;
  bool saw_message_stop_ = false;
  bool saw_error_frame_ = false;
};

// What a failed status or a stream's error frame says of the service.
LlmProviderError::ServiceState service_state_of_status(int status);
LlmProviderError::ServiceState service_state_of_error_type(std::string_view type);
// What an answer's stop reason says: "max_tokens" is an answer cut at the
// length limit, "refusal" one the model declined; every other reason ends a
// whole answer.
LlmProviderError::ServiceState service_state_of_stop_reason(std::string_view reason);
// " (retry after 20 seconds)" for a retry-after header of whole seconds, else
// nothing (a date or any other form is not repeated).
std::string retry_after_words(std::optional<std::string_view> retry_after);

// "HTTP {status}" for a blank body, else "HTTP {status}: {trimmed body}".
std::string normalize_error_body(std::string_view body, std::uint16_t status);
// The client's message, then "timeout=true" or "connect=true" when they hold, joined by "; ".
std::string describe_http_error(const shared::HttpError& error);
// "429 Too Many Requests": the number and its standard reason phrase.
std::string http_status_text(int status);
// The two token counts of a usage object, each only when it is a non-negative
// integer, clamped to the largest 32-bit count.
ClaudeStreamUsage extract_partial_usage(const nlohmann::json& usage);
// The compact request body, keys in ascending order.
std::string claude_messages_request_body(const ClaudeApiRequest& request, bool stream);
// Reads a success body: the first text block and the optional usage.
ClaudeApiResult<ClaudeApiResponse> read_claude_message_response(std::string_view body);

}  // namespace qv::llm
