/*
 * Sends one structured request to the Responses endpoint and turns whatever comes back into answer
 * text with token usage, or into a typed error. The client builds the body once, posts it in a
 * loop that repeats only unsent requests, and then lets the HTTP status choose between the error
 * mapping and the answer reader. The reader checks the JSON's shape first, then the service's own
 * status, and only then gathers the text. Its small helpers return error strings, which become
 * InvalidResponse errors; a caller finally maps any error to the port's form.
 */
#include "llm/infrastructure/openai_api_client.hpp"

#include <limits>
#include <vector>

#include <fmt/format.h>

#include "llm/infrastructure/claude_api_client.hpp"
#include "llm/infrastructure/cli_provider_prompts.hpp"
#include "llm/infrastructure/command_output_preview.hpp"
#include "shared/domain/rate_limit.hpp"
#include "shared/domain/unicode.hpp"
#include "shared/infrastructure/strict_json.hpp"

#ifndef QV_OPENAI_API_BASE_URL
#define QV_OPENAI_API_BASE_URL "https://api.openai.com"
#endif

namespace qv::llm {

using nlohmann::json;

namespace {

constexpr int kMaxAttempts = 3;
constexpr std::string_view kResponsesPath = "/v1/responses";
constexpr std::string_view kFormatName = "quorvellin_response";
constexpr std::string_view kMissingOutputText = "missing output_text content";
constexpr std::string_view kFallbackDetail = "OpenAI API request failed.";

template <class T>
using Read = std::expected<T, std::string>;

// Describes a found value for the mismatch messages. Scalars are shown with their value, while
// arrays and objects are only named, which keeps a large answer out of the message: a number 7
// where text was due reads "invalid type: number `7`, expected a string".
std::string value_kind(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return fmt::format("number `{}`", value.dump());
    case json::value_t::string:
      // The replace handler swaps invalid UTF-8 for the replacement character; the default handler
      // would throw while an error is being described.
      return fmt::format("string {}", value.dump(-1, ' ', false, json::error_handler_t::replace));
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", value_kind(value), expected);
}

// A text member that may be absent or null.
Read<std::optional<std::string>> optional_text(const json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::nullopt;
  if (!found->is_string()) return std::unexpected(invalid_type(*found, "a string"));
  return found->get<std::string>();
}

// Stricter than optional_text: an absent member is reported as missing, and an explicit null as a
// wrong type.
Read<std::string> required_text(const json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  if (!found->is_string()) return std::unexpected(invalid_type(*found, "a string"));
  return found->get<std::string>();
}

struct ResponseContent {
  std::string type;
  std::optional<std::string> text;
  std::optional<std::string> refusal;
};

// Only the type is required, so content of a type not handled here still reads without error and
// is passed over when the text is gathered.
Read<ResponseContent> read_content(const json& entry) {
  if (!entry.is_object()) return std::unexpected(invalid_type(entry, "struct OpenAiResponseContent"));
  ResponseContent content;
  content.type = QV_TRY(required_text(entry, "type"));
  content.text = QV_TRY(optional_text(entry, "text"));
  content.refusal = QV_TRY(optional_text(entry, "refusal"));
  return content;
}

struct ResponseItem {
  std::string type;
  // A message's phase: "commentary" for what a model says on its way to the
  // answer, "final_answer" for the answer; absent where the model has none.
  std::optional<std::string> phase;
  std::vector<ResponseContent> content;
};

Read<ResponseItem> read_item(const json& entry) {
  if (!entry.is_object()) return std::unexpected(invalid_type(entry, "struct OpenAiResponseItem"));
  ResponseItem item;
  item.type = QV_TRY(required_text(entry, "type"));
  item.phase = QV_TRY(optional_text(entry, "phase"));
  auto content = entry.find("content");
  // Output items without content are normal, so they come back with an empty list instead of
  // failing the whole answer.
  if (content == entry.end() || content->is_null()) return item;
  if (!content->is_array()) return std::unexpected(invalid_type(*content, "a sequence"));
  for (const auto& part : *content) item.content.push_back(QV_TRY(read_content(part)));
  return item;
}

// Takes an integer stored as signed too, as long as it is not negative, since a JSON value built
// in code may hold one. Floats are refused even when whole, so 3.0 yields nothing.
std::optional<std::uint32_t> count_of(const json& value) {
  if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
    return std::nullopt;
  }
  const auto count = value.get<std::uint64_t>();
  // Refuses a count above 4294967295 instead of letting the cast cut it down to its low 32 bits.
  if (count > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(count);
}

// A header value may hold tabs but no other control character.
bool is_header_safe(std::string_view value) {
  // The bytes must be read as unsigned: where char is signed, every byte of 0x80 and above would
  // be negative and be refused as a control character.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// A rate limit says how long to wait (retry-after, in seconds), and the
// detail carries that wait.
OpenAiApiError status_error(int status, std::string_view body, std::optional<std::string_view> retry_after) {
  // Taken from the body before the status is looked at, because all the outcomes below carry it.
  auto detail = sanitize_error_detail(body);
  // These two statuses return before the diagnostic line is written, and any retry-after value is
  // dropped.
  if (status == 401 || status == 403) return OpenAiApiError::authentication_required(std::move(detail));
  const auto state = service_state_of_status(status);
  const auto words = service_state_words(state);
  write_diagnostic_line(fmt::format("[openai-api] request failed status={}{} body_preview={}", http_status_text(status),
                                    words.empty() ? std::string() : fmt::format(" reason=\"{}\"", words),
                                    preview_command_output(body)));
  // With no known service state there are no words to put before the detail, and the error carries
  // no wait.
  if (state == LlmProviderError::ServiceState::Unstated) return OpenAiApiError::execution_failed(std::move(detail));
  return OpenAiApiError::service(state, fmt::format("{}{}: {}", words, retry_after_words(retry_after), detail),
                                 shared::retry_after_seconds(retry_after));
}

}  // namespace

OpenAiApiError OpenAiApiError::transport(shared::HttpError failure) {
  // The description must be made before the failure is moved into the error on the next line.
  auto detail = describe_http_error(failure);
  return {Kind::Transport, std::move(detail), std::move(failure)};
}

std::string OpenAiApiError::debug() const {
  // Dumping the detail as a JSON string adds the quotes and escapes line breaks, so the result
  // stays on one diagnostic line.
  const auto quoted = json(detail_).dump(-1, ' ', false, json::error_handler_t::replace);
  switch (kind_) {
    case Kind::AuthenticationRequired:
      return fmt::format("AuthenticationRequired {{ detail: {} }}", quoted);
    case Kind::ExecutionFailed:
      return fmt::format("ExecutionFailed {{ detail: {} }}", quoted);
    case Kind::InvalidResponse:
      return fmt::format("InvalidResponse {{ detail: {} }}", quoted);
    case Kind::Transport:
      break;
  }
  return fmt::format("Transport({})", quoted);
}

// Transport has no counterpart of its own in the port and joins ExecutionFailed. The service state
// and wait are set only by service(), so a Transport error passes on Unstated and no wait.
LlmProviderError OpenAiApiError::to_provider_error() const {
  constexpr auto kProvider = LlmProviderKind::OpenAiApi;
  switch (kind_) {
    case Kind::AuthenticationRequired:
      return LlmProviderError::authentication_required(kProvider, detail_);
    case Kind::InvalidResponse:
      return LlmProviderError::invalid_response(kProvider, detail_);
    case Kind::ExecutionFailed:
    case Kind::Transport:
      break;
  }
  return LlmProviderError::execution_failed(kProvider, detail_)
      .with_service_state(service_state_)
      .with_retry_after(retry_after_seconds_);
}

std::string default_openai_api_base_url() {
  return QV_OPENAI_API_BASE_URL;
}

std::string openai_responses_request_body(const OpenAiApiRequest& request) {
  // The input is a single user message with one input_text part, while the instructions travel
  // beside it in their own member. nlohmann's json keeps object keys sorted, so the order written
  // here does not matter.
  json body = {
      {"input", json::array({json{{"content", json::array({json{{"text", request.input}, {"type", "input_text"}}})},
                                  {"role", "user"},
                                  {"type", "message"}}})},
      {"instructions", request.instructions},
      {"model", request.model},
      {"text",
       {{"format", {{"name", kFormatName}, {"schema", request.schema}, {"strict", true}, {"type", "json_schema"}}}}},
  };
  // Without an effort the whole "reasoning" member is left out rather than sent as null.
  if (request.reasoning_effort) body["reasoning"] = {{"effort", *request.reasoning_effort}};
  // Prompt text with invalid UTF-8 is sent with replacement characters; a plain dump() would throw
  // out of send_message.
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::expected<LlmUsage, std::string> read_openai_usage(const json& usage) {
  // This order is also the order of an array's elements and of LlmUsage's members: [12, 5, 17]
  // becomes input 12, output 5, total 17. The total is taken as given and not compared with the
  // sum.
  static constexpr const char* kKeys[] = {"input_tokens", "output_tokens", "total_tokens"};
  std::uint32_t counts[3] = {0, 0, 0};
  for (std::size_t index = 0; index < 3; ++index) {
    const json* value = nullptr;
    if (usage.is_object()) {
      auto found = usage.find(kKeys[index]);
      if (found == usage.end()) return std::unexpected(fmt::format("missing field `{}`", kKeys[index]));
      value = &*found;
    } else if (usage.is_array()) {
      // The length is checked before the array is indexed, so a short array gives an error and not
      // an access out of range.
      if (usage.size() != 3) {
        return std::unexpected(
            fmt::format("invalid length {}, expected struct OpenAiUsage with 3 elements", usage.size()));
      }
      value = &usage[index];
    } else {
      return std::unexpected(invalid_type(usage, "struct OpenAiUsage"));
    }
    auto count = count_of(*value);
    if (!count) return std::unexpected(invalid_type(*value, "u32"));
    counts[index] = *count;
  }
  return LlmUsage{counts[0], counts[1], counts[2]};
}

OpenAiApiResult<OpenAiApiResponse> read_openai_responses_answer(std::string_view body) {
  auto invalid = [](std::string message) {
    return std::unexpected(OpenAiApiError::invalid_response(std::move(message)));
  };
  // Failures up to the status check are about the shape of the JSON and become InvalidResponse;
  // later ones can also carry a service state.
  auto parsed = shared::parse_json_strict(body);
  if (!parsed) return invalid(std::move(parsed).error());
  const json& answer = *parsed;
  if (!answer.is_object()) return invalid(invalid_type(answer, "struct OpenAiResponsesApiResponse"));
  auto output = answer.find("output");
  if (output == answer.end()) return invalid("missing field `output`");
  if (!output->is_array()) return invalid(invalid_type(*output, "a sequence"));
  // All items are read in full before the status is considered, so one malformed item makes the
  // answer InvalidResponse even if the service marked it failed.
  std::vector<ResponseItem> items;
  items.reserve(output->size());
  for (const auto& entry : *output) {
    auto item = read_item(entry);
    if (!item) return invalid(std::move(item).error());
    items.push_back(std::move(*item));
  }
  OpenAiApiResponse response;
  auto usage = answer.find("usage");
  // Absent or null usage leaves the response without counts, but usage that is present and
  // malformed fails the whole answer.
  if (usage != answer.end() && !usage->is_null()) {
    auto counts = read_openai_usage(*usage);
    if (!counts) return invalid(std::move(counts).error());
    response.usage = *counts;
  }
  using State = LlmProviderError::ServiceState;
  auto said = [](State state, std::string_view detail) {
    return std::unexpected(OpenAiApiError::service(state, fmt::format("{}: {}", service_state_words(state), detail)));
  };
  // What the service says became of the answer decides before its text: a
  // failed or incomplete answer holds at most the start of one.
  if (auto status = answer.find("status"); status != answer.end() && status->is_string()) {
    if (*status == "failed") {
      // Stands in as the detail when the error object is missing or has no text message.
      std::string detail = "status failed";
      State state = State::Failed;
      if (auto error = answer.find("error"); error != answer.end() && error->is_object()) {
        if (auto message = error->find("message"); message != error->end() && message->is_string()) {
          detail = message->get<std::string>();
        }
        // Comparing a JSON value with a string is simply false for null or a number, so the code
        // needs no type check first. This path knows of no wait, so the error carries none.
        if (auto code = error->find("code"); code != error->end() && *code == "rate_limit_exceeded") {
          state = State::RateLimited;
        }
      }
      return said(state, detail);
    }
    if (*status == "incomplete") {
      // Stays empty when the service gives no readable reason. A reason of "max_output_tokens"
      // yields the detail "incomplete (max_output_tokens)"; an empty one yields plain
      // "incomplete".
      std::string reason;
      if (auto details = answer.find("incomplete_details"); details != answer.end() && details->is_object()) {
        if (auto found = details->find("reason"); found != details->end() && found->is_string()) {
          reason = found->get<std::string>();
        }
      }
      // The service's filter stopped the answer: as good as declined.
      if (reason == "content_filter") return said(State::Declined, "incomplete (content_filter)");
      return said(State::AnswerCut, reason.empty() ? "incomplete" : fmt::format("incomplete ({})", reason));
    }
  }
  // A refusal anywhere ends the answer, whatever text came before it. What a
  // model says in passing ("commentary") is never part of the answer.
  bool kept_text = false;
  for (const auto& item : items) {
    // An item without a phase is kept, because an empty optional never equals "commentary". The
    // skip comes before the refusal check, so refusals inside skipped items are not looked at
    // either.
    if (item.type != "message" || item.phase == "commentary") continue;
    for (const auto& content : item.content) {
      if (content.refusal && !shared::trim_white_space(*content.refusal).empty()) {
        return said(State::Declined, *content.refusal);
      }
      // Trimming only decides whether a part is blank. The part itself is appended unchanged and
      // without a separator, because the pieces may be one JSON text split in two: {"a": and 1}
      // must join to {"a":1}.
      if (content.type == "output_text" && content.text && !shared::trim_white_space(*content.text).empty()) {
        response.text += *content.text;
        kept_text = true;
      }
    }
  }
  // Reached when there were no usable messages or only blank parts, so a successful response
  // always has non-blank text.
  if (!kept_text) return invalid(std::string(kMissingOutputText));
  return response;
}

std::string sanitize_error_detail(std::string_view body) {
  // A message found in the envelope is returned as it stands, even if empty; the line search below
  // is for bodies that are not such an envelope, such as a proxy's plain text page.
  if (auto parsed = shared::parse_json_strict(body); parsed && parsed->is_object()) {
    auto error = parsed->find("error");
    if (error != parsed->end() && error->is_object()) {
      auto message = error->find("message");
      if (message != error->end() && message->is_string()) return message->get<std::string>();
    }
  }
  std::size_t begin = 0;
  // The bound includes body.size() so that an empty last line is a valid start for substr; the
  // step past the end then stops the loop. For "\n  Bad gateway\n" the first line is blank, and
  // the second gives "Bad gateway".
  while (begin <= body.size()) {
    auto end = body.find('\n', begin);
    if (end == std::string_view::npos) end = body.size();
    auto line = shared::trim_white_space(body.substr(begin, end - begin));
    if (!line.empty()) return std::string(line);
    begin = end + 1;
  }
  return std::string(kFallbackDetail);
}

// Members are initialised in the order the class declares them, so url_ reads base_url before
// options_ takes the options by move. Declaring options_ ahead of url_ would build the address
// from a moved-from string.
HttpOpenAiApiClient::HttpOpenAiApiClient(std::string api_key, HttpOpenAiApiClientOptions options)
    : api_key_(std::move(api_key)),
      url_(options.base_url + std::string(kResponsesPath)),
      options_(std::move(options)) {}

OpenAiApiResult<OpenAiApiResponse> HttpOpenAiApiClient::send_message(const OpenAiApiRequest& request) const {
  // Built once outside the loop, so each attempt sends the same bytes.
  const auto body = openai_responses_request_body(request);
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    shared::HttpRequest http;
    http.method = shared::HttpMethod::Post;
    http.url = url_;
    http.timeouts = options_.timeouts;
    http.redirects = shared::RedirectPolicy::DoNotFollow;
    http.headers = {{"authorization", "Bearer " + api_key_}, {"content-type", "application/json"}};
    http.body = body;

    // A key that a header cannot carry makes the request unsendable, which no
    // further attempt can change.
    shared::HttpResult<shared::HttpResponseHead> sent = std::unexpected(
        shared::HttpError{shared::HttpErrorKind::Other, "the API key cannot be sent in a request header"});
    // These three are filled by the stream callbacks and declared inside the loop, so no attempt
    // sees leftovers of an earlier one.
    std::optional<int> status;
    std::optional<std::string> retry_after;
    std::string answer;
    // When the key is refused, sent keeps its initial error of kind Other, which the retry rule
    // below treats as final.
    if (is_header_safe(api_key_)) {
      auto client = shared::HttpClient::create();
      if (client) {
        sent = client->stream(
            http,
            [&](const shared::HttpResponseHead& head) {
              status = head.status;
              if (auto wait = head.header("retry-after")) retry_after = std::string(*wait);
              return true;
            },
            [&](std::string_view chunk) {
              answer.append(chunk);
              return true;
            });
      } else {
        sent = std::unexpected(client.error());
      }
    }
    // Once an answer has begun, its status decides; a body that cannot be
    // read to its end is a transport failure that no new attempt repeats.
    if (status && !sent) return std::unexpected(OpenAiApiError::transport(std::move(sent).error()));
    if (sent) {
      // An error status is returned at once, rate limits and overload included; the wait the
      // service asked for goes to the caller inside the error.
      if (!sent->is_success()) return std::unexpected(status_error(sent->status, answer, retry_after));
      return read_openai_responses_answer(answer);
    }
    const auto detail = describe_http_error(sent.error());
    const auto kind = sent.error().kind;
    // A request that went out may be at work at the service: sending it again
    // would be a second (billed) answer.
    const bool unsent = kind == shared::HttpErrorKind::Connect ||
                        (kind == shared::HttpErrorKind::Timeout && !sent.error().request_sent);
    // False on the last attempt, so the loop ends by returning the transport error and never
    // sleeps after the third try.
    const bool retry = unsent && attempt < kMaxAttempts;
    if (!retry) {
      write_diagnostic_line(
          fmt::format("[openai-api] request transport failed attempt={}/{} retrying=false url={} detail={}", attempt,
                      kMaxAttempts, url_, detail));
      return std::unexpected(OpenAiApiError::transport(std::move(sent).error()));
    }
    // 500 ms after the first attempt and 1500 ms after the second, so the pauses add at most two
    // seconds.
    const auto delay = std::chrono::milliseconds(attempt == 1 ? 500 : 1500);
    write_diagnostic_line(
        fmt::format("[openai-api] request transport failed attempt={}/{} retrying=true delay_ms={} url={} detail={}",
                    attempt, kMaxAttempts, delay.count(), url_, detail));
    options_.clock->sleep_for(delay);
  }
  // Every pass either returns or sleeps and goes on, and the last pass cannot go on; this return
  // only gives the function a value on the path after the loop.
  return std::unexpected(OpenAiApiError::execution_failed(
      "internal error: entered unreachable code: transport retry loop always returns"));
}

}  // namespace qv::llm
