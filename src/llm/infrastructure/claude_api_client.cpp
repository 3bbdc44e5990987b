/*
 * Sends a prompt to the Messages API and reads the answer, either whole or as a stream of events.
 * Both ways build the request once, run it through a retry loop that repeats only what was not
 * sent, and turn a bad status or body into a ClaudeApiError, which to_provider_error maps to the
 * port's error. For a stream, feed cuts the chunks into lines, handle_line reads each line, and
 * handle_frame passes events to the callback. finish must come after the last feed: it reads a
 * last line without a line end and checks that the stream was closed properly.
 */
#include "llm/infrastructure/claude_api_client.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "llm/infrastructure/command_output_preview.hpp"
#include "shared/domain/diagnostics.hpp"
#include "shared/domain/rate_limit.hpp"
#include "shared/domain/unicode.hpp"
#include "shared/infrastructure/strict_json.hpp"

#ifndef QV_CLAUDE_API_BASE_URL
// A build can define its own base. It must not end in a slash, because kMessagesPath is appended
// as it is and starts with one.
#define QV_CLAUDE_API_BASE_URL "https://api.anthropic.com"
#endif

namespace qv::llm {

using nlohmann::json;

namespace {

// Counts the first try too, so a request is repeated at most twice.
constexpr int kMaxAttempts = 3;
constexpr std::string_view kMessagesPath = "/v1/messages";
// An error body is only shown trimmed and previewed; this bounds what is kept of it.
constexpr std::size_t kMaxErrorBodyBytes = 1 << 20;
// One event line of a stream; a server that never ends a line cannot grow the buffer past it.
constexpr std::size_t kMaxSseLineBytes = 1 << 20;

// The text names the limit in words: 1 << 20 bytes is 1 MiB. A new kMaxSseLineBytes needs a new
// text here.
ClaudeApiError sse_line_too_long() {
  return ClaudeApiError::execution_failed("failed to read SSE stream: a line exceeds 1 MiB");
}
constexpr std::string_view kDecodeFailure = "error decoding response body";

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the system time cannot make a duration negative.
long long elapsed_ms(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

void log_line(const std::string& line) {
  shared::report(line);
}

// Redirect codes matter here as well: build_request follows no redirect, so a 302 reaches
// status_error like any other status outside 200 to 299.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 529:
      return "Overloaded";
    default:
      return "<unknown status code>";
  }
}

// A header value may hold tabs but no other control character.
bool is_header_safe(std::string_view value) {
  // The byte is read as unsigned: as a signed char, a byte from 0x80 up would be negative and
  // count as a control character.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// Gives no count for a key that is absent, negative or not an integer, and the largest 32-bit
// value for one that does not fit: 5000000000 becomes 4294967295. The unsigned test comes first
// because is_number_integer is also true for unsigned values, and the largest of those do not fit
// the signed type read below it.
std::optional<std::uint32_t> clamped_count(const json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
  }
  if (found->is_number_integer()) {
    const auto value = found->get<std::int64_t>();
    if (value < 0) return std::nullopt;
    return static_cast<std::uint32_t>(std::min<std::int64_t>(value, std::numeric_limits<std::uint32_t>::max()));
  }
  return std::nullopt;
}

// Runs attempts until an HTTP answer arrives or the retry rules give up. Only
// what never reached the service is tried again: a failed connection, or a
// time-out before the request went out. Once it went out, the service may be
// at work on it, and a second attempt would be a second (billed) answer. The
// attempt calls `answered` as soon as the response head is known; a failure
// after that (a body read, the caller's own abort) comes back as it is.
template <class T, class Attempt>
ClaudeApiResult<shared::HttpResult<T>> with_transport_retries(std::string_view label, const std::string& url,
                                                              const shared::Clock& clock, Attempt&& attempt) {
  // No end condition is needed: each round returns or sleeps, and `retry` is false at the latest
  // when number reaches kMaxAttempts.
  for (int number = 1;; ++number) {
    const auto start = Clock::now();
    bool got_answer = false;
    // May be called twice in one attempt, by the attempt itself and by the success path below; the
    // flag keeps the log to one line.
    auto answered = [&] {
      if (got_answer) return;
      got_answer = true;
      log_line(fmt::format("[claude-api] {} transport completed attempt={}/{} elapsed_ms={} url={}", label, number,
                           kMaxAttempts, elapsed_ms(start), url));
    };
    shared::HttpResult<T> result = attempt(answered);
    // Success means that an HTTP answer came, whatever its status. A 503 is returned on the first
    // attempt and left to the caller to judge.
    if (result) {
      answered();
      return result;
    }
    // Here the failure sits inside an outer success. Callers can so tell the two apart: an outer
    // error means no answer was obtained, an inner one that the exchange broke after the response
    // head.
    if (got_answer) return result;
    const auto detail = describe_http_error(result.error());
    const auto kind = result.error().kind;
    // A time-out with request_sent set fails this test on the first attempt already, so it ends
    // the loop without a pause.
    const bool unsent = kind == shared::HttpErrorKind::Connect ||
                        (kind == shared::HttpErrorKind::Timeout && !result.error().request_sent);
    const bool retry = unsent && number < kMaxAttempts;
    if (!retry) {
      log_line(
          fmt::format("[claude-api] {} transport failed attempt={}/{} retrying=false elapsed_ms={} url={} detail={}",
                      label, number, kMaxAttempts, elapsed_ms(start), url, detail));
      return std::unexpected(ClaudeApiError::execution_failed(detail));
    }
    // Failed attempt 1 waits 500 ms and failed attempt 2 waits 1500 ms, so the pauses add up to 2
    // seconds at most.
    const auto delay = std::chrono::milliseconds(number == 1 ? 500 : 1500);
    log_line(fmt::format(
        "[claude-api] {} transport failed attempt={}/{} retrying=true elapsed_ms={} delay_ms={} url={} detail={}",
        label, number, kMaxAttempts, elapsed_ms(start), delay.count(), url, detail));
    // Sleeps on the clock the caller passed in, while the logged times come from the steady clock.
    clock.sleep_for(delay);
  }
}

// A client for one attempt. A key that a header cannot carry makes the request
// unsendable, like any other failure that is not worth another attempt.
shared::HttpResult<shared::HttpClient> http_client_for_key(std::string_view api_key) {
  // A line end in a key would end the header early, so a key stored with a trailing newline is
  // refused here. The kind Other keeps the retry loop from trying again, and the message leaves
  // the key out.
  if (!is_header_safe(api_key)) {
    return std::unexpected(
        shared::HttpError{shared::HttpErrorKind::Other, "the API key cannot be sent in a request header"});
  }
  return shared::HttpClient::create();
}

// What a status outside 200 to 299 turns into; the body preview is logged for
// every status but the two refusals of the key.
// A rate limit says how long to wait (retry-after, in seconds), and the
// detail carries that wait.
ClaudeApiError status_error(std::string_view label, int status, std::string_view body,
                            std::optional<std::string_view> retry_after) {
  const auto detail = normalize_error_body(body, static_cast<std::uint16_t>(status));
  // Returns before the log line, so the body of a refused key stays out of the log.
  if (status == 401 || status == 403) return ClaudeApiError::authentication_required(detail);
  const auto state = service_state_of_status(status);
  log_line(fmt::format("[claude-api] {} failed status={}{} body_preview={}", label, http_status_text(status),
                       state == LlmProviderError::ServiceState::Unstated
                           ? std::string()
                           : fmt::format(" reason=\"{}\"", service_state_words(state)),
                       preview_command_output(body)));
  // A status such as 400 states nothing about the service, so it becomes a plain execution failure
  // without a state or a wait.
  if (state == LlmProviderError::ServiceState::Unstated) return ClaudeApiError::execution_failed(detail);
  // The wait goes out twice, as words in the detail for a reader and as a number for code that
  // schedules another try. With retry-after 30 the detail is the state's words, " (retry after 30
  // seconds): " and then "HTTP 429" with the body.
  return ClaudeApiError::service(
      state, fmt::format("{}{}: {}", service_state_words(state), retry_after_words(retry_after), detail),
      shared::retry_after_seconds(retry_after));
}

}  // namespace

std::string ClaudeApiError::debug() const {
  std::string_view name = kind_ == Kind::AuthenticationRequired ? "AuthenticationRequired"
                          : kind_ == Kind::ExecutionFailed      ? "ExecutionFailed"
                                                                : "InvalidResponse";
  // Writing the detail as a JSON string quotes it and escapes line ends and quotes. The replace
  // handler swaps invalid UTF-8 for a substitute character where the default would throw.
  return fmt::format("{} {{ detail: {} }}", name, json(detail_).dump(-1, ' ', false, json::error_handler_t::replace));
}

LlmProviderError::ServiceState service_state_of_status(int status) {
  using State = LlmProviderError::ServiceState;
  if (status == 429) return State::RateLimited;
  // Must stand before the range test, which also covers 529 and would report it as Failed.
  if (status == 529) return State::Overloaded;
  if (status >= 500 && status <= 599) return State::Failed;
  return State::Unstated;
}

// Starts with a space so that it can follow the state's words directly, and is empty when the
// header holds no usable number of seconds. The dereference relies on retry_after_seconds giving
// nothing for an absent header.
std::string retry_after_words(std::optional<std::string_view> retry_after) {
  if (!shared::retry_after_seconds(retry_after)) return {};
  return fmt::format(" (retry after {} seconds)", shared::trim_white_space(*retry_after));
}

// A stream that opened with status 200 can still fail later. Its error frame then tells the cause
// by type, since the status no longer can.
LlmProviderError::ServiceState service_state_of_error_type(std::string_view type) {
  using State = LlmProviderError::ServiceState;
  if (type == "overloaded_error") return State::Overloaded;
  if (type == "rate_limit_error") return State::RateLimited;
  if (type == "api_error") return State::Failed;
  return State::Unstated;
}

// Picks out the two reasons that leave the caller without a full answer. Unstated is the good case
// here: a reason such as end_turn gives no cause to reject the text.
LlmProviderError::ServiceState service_state_of_stop_reason(std::string_view reason) {
  using State = LlmProviderError::ServiceState;
  if (reason == "max_tokens") return State::AnswerCut;
  if (reason == "refusal") return State::Declined;
  return State::Unstated;
}

// Only an execution failure carries a service state and a wait; for the other two kinds the detail
// is enough. InvalidResponse leaves the switch for the last return, so every path gives a value.
LlmProviderError ClaudeApiError::to_provider_error() const {
  switch (kind_) {
    case Kind::AuthenticationRequired:
      return LlmProviderError::authentication_required(LlmProviderKind::ClaudeApi, detail_);
    case Kind::ExecutionFailed:
      return LlmProviderError::execution_failed(LlmProviderKind::ClaudeApi, detail_)
          .with_service_state(service_state_)
          .with_retry_after(retry_after_seconds_);
    case Kind::InvalidResponse:
      break;
  }
  return LlmProviderError::invalid_response(LlmProviderKind::ClaudeApi, detail_);
}

std::string default_claude_api_base_url() {
  return QV_CLAUDE_API_BASE_URL;
}

// A blank body leaves the bare status: 502 with an empty page gives "HTTP 502", and with the text
// "bad" it gives "HTTP 502: bad".
std::string normalize_error_body(std::string_view body, std::uint16_t status) {
  const auto trimmed = shared::trim_white_space(body);
  if (trimmed.empty()) return fmt::format("HTTP {}", status);
  return fmt::format("HTTP {}: {}", status, trimmed);
}

// The result is both logged and used as the detail of the final error, so the tags for a time-out
// or a failed connection reach the caller too.
std::string describe_http_error(const shared::HttpError& error) {
  std::string text = error.message;
  if (error.kind == shared::HttpErrorKind::Timeout) text += "; timeout=true";
  if (error.kind == shared::HttpErrorKind::Connect) text += "; connect=true";
  return text;
}

std::string http_status_text(int status) {
  return fmt::format("{} {}", status, reason_phrase(status));
}

// The two counts are read apart, because a stream frame may carry just one of them. A whole answer
// is held to a stricter rule and needs both.
ClaudeStreamUsage extract_partial_usage(const json& usage) {
  if (!usage.is_object()) return {};
  return ClaudeStreamUsage{clamped_count(usage, "input_tokens"), clamped_count(usage, "output_tokens")};
}

// The API requires max_tokens. An answer that hits the 4096 ends with the stop reason max_tokens,
// which read_claude_message_response reports as cut. Invalid UTF-8 in the prompt is replaced, as
// dump would otherwise throw.
std::string claude_messages_request_body(const ClaudeApiRequest& request, bool stream) {
  json body = {
      {"max_tokens", 4096},
      {"messages", json::array({json{{"content", request.user_message}, {"role", "user"}}})},
      {"model", request.model},
      {"system", request.system},
  };
  if (stream) body["stream"] = true;
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Any wrong shape gives the same decode failure. The checks run in a fixed order, content, usage,
// stop reason, missing text, and the first that fails decides the error: a refusal without text is
// reported as declined, not as a missing text block.
ClaudeApiResult<ClaudeApiResponse> read_claude_message_response(std::string_view body) {
  auto decode_failure = [] { return std::unexpected(ClaudeApiError::invalid_response(std::string(kDecodeFailure))); };
  auto parsed = shared::parse_json_strict(body);
  if (!parsed || !parsed->is_object()) return decode_failure();
  const json& answer = *parsed;
  auto content = answer.find("content");
  if (content == answer.end() || !content->is_array()) return decode_failure();
  std::optional<std::string> text;
  // Goes on after the first text block, so that a malformed later block still fails the answer. An
  // empty list passes and ends at the missing text check below.
  for (const auto& block : *content) {
    if (!block.is_object()) return decode_failure();
    auto type = block.find("type");
    if (type == block.end() || !type->is_string()) return decode_failure();
    // Blocks of another type are skipped without a look at their other fields.
    if (*type != "text") continue;
    auto block_text = block.find("text");
    if (block_text == block.end() || !block_text->is_string()) return decode_failure();
    // The first text block is the answer; later ones are checked but not joined to it.
    if (!text) text = block_text->get<std::string>();
  }
  ClaudeApiResponse response;
  auto usage = answer.find("usage");
  // Usage may be absent or null, and the response then has none. Once it is there, both counts
  // must be readable.
  if (usage != answer.end() && !usage->is_null()) {
    if (!usage->is_object()) return decode_failure();
    // Does not clamp as clamped_count does: a count above 4294967295 gives nothing here and so
    // fails the whole answer.
    auto count = [&](const char* key) -> std::optional<std::uint32_t> {
      auto found = usage->find(key);
      if (found == usage->end() || !found->is_number_unsigned()) return std::nullopt;
      const auto value = found->get<std::uint64_t>();
      if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
      return static_cast<std::uint32_t>(value);
    };
    auto input = count("input_tokens");
    auto output = count("output_tokens");
    if (!input || !output) return decode_failure();
    response.usage = usage_from_counts(*input, *output);
  }
  // A cut answer holds only the start of what was asked for, and a refusal
  // holds no answer at all; either is said as such, whatever text came with it.
  if (auto stop = answer.find("stop_reason"); stop != answer.end() && stop->is_string()) {
    const auto state = service_state_of_stop_reason(stop->get_ref<const std::string&>());
    if (state != LlmProviderError::ServiceState::Unstated) {
      return std::unexpected(ClaudeApiError::service(
          state, fmt::format("{} (stop_reason {})", service_state_words(state), stop->get<std::string>())));
    }
  }
  if (!text) return std::unexpected(ClaudeApiError::invalid_response("missing text content block"));
  response.text = std::move(*text);
  return response;
}

// url_ reads options.base_url before options is moved from. Members are initialised in the order
// of their declaration, so url_ has to stay declared ahead of options_.
HttpClaudeApiClient::HttpClaudeApiClient(std::string api_key, HttpClaudeApiClientOptions options)
    : api_key_(std::move(api_key)), url_(options.base_url + std::string(kMessagesPath)), options_(std::move(options)) {}

shared::HttpRequest HttpClaudeApiClient::build_request(const ClaudeApiRequest& request, bool stream) const {
  shared::HttpRequest http;
  http.method = shared::HttpMethod::Post;
  http.url = url_;
  http.timeouts = options_.timeouts;
  // A whole answer gets a total limit of its own, while a stream gets limits for its body and for
  // a stall instead, since it may run long as long as data keeps coming.
  if (!stream) http.timeouts.total = options_.one_shot_total;
  if (stream) {
    http.timeouts.body = options_.stream_body;
    http.timeouts.stall = options_.stream_idle;
  }
  // Following a redirect could carry the x-api-key header to another host. Unfollowed, a redirect
  // ends as an error status.
  http.redirects = shared::RedirectPolicy::DoNotFollow;
  // anthropic-version selects the API version, and with it the shapes that the request body and
  // the readers below are written for.
  http.headers = {{"x-api-key", api_key_}, {"anthropic-version", "2023-06-01"}, {"content-type", "application/json"}};
  if (stream) http.headers.push_back({"accept", "text/event-stream"});
  http.body = claude_messages_request_body(request, stream);
  http.receive_buffer_bytes = 8192;
  return http;
}

// The attempt ignores `answered`, since send returns only when the whole exchange is over. A
// failure of any kind thus goes through the retry rules and ends up as the outer error, which is
// why the inner result can be dereferenced without a check of its own.
ClaudeApiResult<ClaudeApiResponse> HttpClaudeApiClient::send_message(const ClaudeApiRequest& request) const {
  const auto http = build_request(request, false);
  auto outcome = with_transport_retries<shared::HttpResponse>(
      "request", url_, *options_.clock, [&](const auto&) -> shared::HttpResult<shared::HttpResponse> {
        auto client = http_client_for_key(api_key_);
        if (!client) return std::unexpected(client.error());
        return client->send(http);
      });
  if (!outcome) return std::unexpected(std::move(outcome).error());
  const auto& response = **outcome;
  if (!response.is_success()) {
    return std::unexpected(status_error("request", response.status, response.body, response.header("retry-after")));
  }
  return read_claude_message_response(response.body);
}

// The callbacks run inside the HTTP call and leave what they learn in the locals here: status,
// wait, error body and the reader's own failure. These are sorted out once the call has ended.
ClaudeApiResult<void> HttpClaudeApiClient::send_message_stream(const ClaudeApiRequest& request,
                                                               const ClaudeApiStreamCallback& on_event) const {
  const auto http = build_request(request, true);
  int status = 0;
  std::optional<std::string> retry_after;
  std::string error_body;
  std::optional<ClaudeApiError> stopped;
  std::optional<ClaudeSseReader> reader;
  auto outcome = with_transport_retries<shared::HttpResponseHead>(
      "stream request", url_, *options_.clock,
      [&](const auto& answered) -> shared::HttpResult<shared::HttpResponseHead> {
        auto client = http_client_for_key(api_key_);
        if (!client) return std::unexpected(client.error());
        // A fresh reader for each attempt, so that no half line or flag from an earlier one
        // remains.
        reader.emplace(on_event);
        error_body.clear();
        return client->stream(
            http,
            [&](const shared::HttpResponseHead& head) {
              // From here on a failure is not retried. Events are delivered only after this point,
              // so the callback cannot get the same text from two attempts.
              answered();
              status = head.status;
              // Copied into a string because it is needed after the call, when the head may be
              // gone.
              if (auto wait = head.header("retry-after")) retry_after = std::string(*wait);
              return true;
            },
            [&](std::string_view chunk) {
              // The body of an error status is not an event stream, so it is collected for
              // status_error and kept from the reader.
              if (status < 200 || status > 299) {
                // Appends at most 1 MiB, and only while less than 1 MiB is held, so the text stays
                // below 2 MiB. The rest is read and dropped.
                if (error_body.size() < kMaxErrorBodyBytes) error_body.append(chunk.substr(0, kMaxErrorBodyBytes));
                return true;
              }
              if (auto fed = reader->feed(chunk); !fed) {
                // Returning false aborts the HTTP call, which then reports a failure of its own.
                // The real cause is kept here.
                stopped = std::move(fed).error();
                return false;
              }
              return true;
            });
      });
  if (!outcome) return std::unexpected(std::move(outcome).error());
  if (!*outcome) {
    // Asked before the status, because a stop by the reader or the callback also shows up as a
    // failed read and would otherwise be reported as a transport error.
    if (stopped) return std::unexpected(*stopped);
    if (status >= 200 && status <= 299) {
      return std::unexpected(
          ClaudeApiError::execution_failed("failed to read SSE stream: " + outcome->error().message));
    }
    // The error body could not be read to its end: it counts as empty.
    error_body.clear();
  }
  // Also reached after a broken read of an error body; the status alone still decides the error.
  if (status < 200 || status > 299) {
    return std::unexpected(status_error("stream request", status, error_body, retry_after));
  }
  return reader->finish();
}

// Between calls pending_ holds one unfinished line and no line end. With "data: {" pending, 7
// bytes, and "}\n" arriving, the search starts at 7, finds the line end at 8 and hands over bytes
// 0 to 8. After a failure the handled lines are still in pending_, so a reader that has failed
// must not be fed again.
ClaudeApiResult<void> ClaudeSseReader::feed(std::string_view chunk) {
  // Only the part after the last line end is searched again.
  const std::size_t searched = pending_.size();
  pending_.append(chunk);
  std::size_t begin = 0;
  std::size_t from = searched;
  for (;;) {
    const auto end = pending_.find('\n', from);
    if (end == std::string::npos) break;
    if (end - begin > kMaxSseLineBytes) return std::unexpected(sse_line_too_long());
    // The line is a view into pending_, which must not change while the line is handled. The
    // callback runs within this call and so must not feed the same reader.
    auto handled = handle_line(std::string_view(pending_).substr(begin, end + 1 - begin));
    if (!handled) return handled;
    begin = end + 1;
    from = begin;
  }
  // Handled lines are removed once, after the loop, since removing each would move the rest every
  // time and shift the positions.
  pending_.erase(0, begin);
  // The loop measures only lines that have ended; this covers one that is still growing.
  if (pending_.size() > kMaxSseLineBytes) return std::unexpected(sse_line_too_long());
  return {};
}

ClaudeApiResult<void> ClaudeSseReader::finish() {
  if (!pending_.empty()) {
    // Moved out first so that pending_ is empty while the line is handled; clear is needed as a
    // moved-from string has no defined content.
    const std::string last = std::move(pending_);
    pending_.clear();
    if (auto handled = handle_line(last); !handled) return handled;
  }
  // Without this check a connection closed halfway would pass for a complete answer. After an
  // error frame finish succeeds, so the callback has to act on the error event itself.
  if (!saw_message_stop_ && !saw_error_frame_) {
    return std::unexpected(ClaudeApiError::execution_failed("stream ended before message_stop"));
  }
  return {};
}

ClaudeApiResult<void> ClaudeSseReader::handle_line(std::string_view raw) {
  // Checked on the whole line and not on the chunk, because a chunk may end in the middle of a
  // multi-byte character.
  if (!shared::is_valid_utf8(raw)) {
    return std::unexpected(
        ClaudeApiError::execution_failed("failed to read SSE stream: stream did not contain valid UTF-8"));
  }
  while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.remove_suffix(1);
  // A blank line ends an event, so the name no longer applies to the data that follows. Data lines
  // are not joined: each is handled at once and must hold a complete JSON value.
  if (raw.empty()) {
    event_name_.reset();
    return {};
  }
  // A line that starts with a colon is a comment in the event stream format, often sent to keep
  // the connection open.
  if (raw.front() == ':') return {};
  if (raw.starts_with("event:")) {
    event_name_ = std::string(shared::trim_white_space(raw.substr(6)));
    return {};
  }
  // Both fields serve to resume a stream after a reconnect, which this client does not do.
  if (raw.starts_with("retry:") || raw.starts_with("id:")) return {};
  if (!raw.starts_with("data:")) {
    log_line(fmt::format("[claude-api] ignoring unknown SSE line `{}`", raw));
    return {};
  }
  const auto payload = shared::trim_white_space(raw.substr(5));
  if (payload.empty() || payload == "[DONE]") return {};
  auto frame = shared::parse_json(payload);
  if (!frame)
    return std::unexpected(ClaudeApiError::invalid_response("failed to parse SSE data frame: " + frame.error()));
  return handle_frame(*frame);
}

ClaudeApiResult<void> ClaudeSseReader::handle_frame(const json& frame) {
  std::string type;
  // The name from the `event:` line wins over the `type` field, which is read only when no name is
  // set.
  if (event_name_) {
    type = *event_name_;
  } else if (frame.is_object() && frame.contains("type") && frame["type"].is_string()) {
    type = frame["type"].get<std::string>();
  } else {
    log_line("[claude-api] ignoring SSE data frame without `event:` line or `type` field");
    return {};
  }
  // Gives null for an absent key and for a value that is no object, so lookups can be chained on
  // frames of any shape without throwing. The pointers lead into `frame` and last as long as it
  // does.
  auto object_member = [&](const json& object, const char* key) -> const json* {
    if (!object.is_object()) return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
  };
  // Collected first and delivered at the end, since one frame can give two events: a message_delta
  // with usage and a stop reason gives the counts, then the stop.
  std::vector<ClaudeApiStreamEvent> events;
  if (type == "message_start") {
    // The opening frame nests its usage under `message`, while message_delta has it at the top
    // level.
    const json* message = object_member(frame, "message");
    const json* usage = message ? object_member(*message, "usage") : nullptr;
    if (usage) {
      auto counts = extract_partial_usage(*usage);
      if (counts.input_tokens || counts.output_tokens) events.emplace_back(counts);
    }
  } else if (type == "message_delta") {
    if (const json* usage = object_member(frame, "usage")) {
      auto counts = extract_partial_usage(*usage);
      if (counts.input_tokens || counts.output_tokens) events.emplace_back(counts);
    }
    const json* delta = object_member(frame, "delta");
    const json* reason = delta ? object_member(*delta, "stop_reason") : nullptr;
    if (reason && reason->is_string()) events.emplace_back(ClaudeStreamStop{reason->get<std::string>()});
  } else if (type == "message_stop") {
    saw_message_stop_ = true;
    // Shares its event type with the stop reasons, so the sentinel is what lets the callback tell
    // the end of the stream from a reason.
    events.emplace_back(ClaudeStreamStop{std::string(kMessageStopSentinel)});
  } else if (type == "content_block_delta") {
    const json* delta = object_member(frame, "delta");
    const json* kind = delta ? object_member(*delta, "type") : nullptr;
    const json* text = delta ? object_member(*delta, "text") : nullptr;
    // Only text with content becomes an event; deltas of other kinds are passed over without a log
    // line.
    if (kind && *kind == "text_delta" && text && text->is_string() && !text->get_ref<const std::string&>().empty()) {
      events.emplace_back(ClaudeStreamTextDelta{text->get<std::string>()});
    }
  } else if (type == "error") {
    std::string message = "Claude API streaming error";
    const json* error = object_member(frame, "error");
    const json* nested = error ? object_member(*error, "message") : nullptr;
    const json* top = object_member(frame, "message");
    // The message inside `error` is preferred, then one at the top level, and the fixed text
    // serves when neither is a string.
    if (nested && nested->is_string()) {
      message = nested->get<std::string>();
    } else if (top && top->is_string()) {
      message = top->get<std::string>();
    }
    const json* kind = error ? object_member(*error, "type") : nullptr;
    events.emplace_back(
        ClaudeStreamErrorFrame{std::move(message), kind && kind->is_string() ? kind->get<std::string>() : ""});
    // The service ends the stream after the frame, without its closing frame.
    saw_error_frame_ = true;
  } else {
    // An unknown type is logged and skipped, so an event type added by the service does not break
    // the stream.
    log_line(fmt::format("[claude-api] ignoring unknown SSE event type `{}`", type));
  }
  for (auto& event : events) {
    // A failure from the callback drops the remaining events of the frame and travels up through
    // feed, which ends the request.
    if (auto delivered = on_event_(std::move(event)); !delivered) return delivered;
  }
  return {};
}

}  // namespace qv::llm
