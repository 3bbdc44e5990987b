/*
 * Sends a recording to a speech-to-text HTTP service and turns the answer into text or a domain
 * error. transcribe reads the file and hands its bytes to transcribe_recorded_audio, which works
 * out a time limit, builds the multipart form, sends one POST and leaves the status, body and
 * Retry-After header to parse_response. There is one attempt per call; an error code for a rate
 * limit, an overload or a service failure lets the caller tell these from the rest. Objects come
 * from create, which refuses a blank key before it builds the HTTP client.
 */
#include "capture/infrastructure/whisper_transcriber.hpp"

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "capture/infrastructure/private_audio_files.hpp"
#include "shared/domain/rate_limit.hpp"
#include "shared/domain/unicode.hpp"
#include "shared/infrastructure/file_access.hpp"
#include "shared/infrastructure/strict_json.hpp"

#ifndef QV_WHISPER_API_BASE_URL
// create joins this with a path that starts with a slash, so a value set by the build must not end
// in one.
#define QV_WHISPER_API_BASE_URL "https://api.openai.com"
#endif

namespace qv::capture {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The ranges are spelled out because isalnum depends on the locale and is undefined for negative
// char values.
bool is_token_char(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

// What a failed status says of the service, as the code the voice toast
// words ("provider.rate_limited", with the wait the service asked for when it
// named one, "provider.overloaded", "provider.service_failed") and the words
// that start the detail; none for the others.
struct ServiceFailure {
  std::string code;
  std::string_view words;
};
std::optional<ServiceFailure> service_failure(std::uint16_t status, std::optional<std::string_view> retry_after) {
  if (status == 429) {
    return ServiceFailure{shared::rate_limited_code(shared::retry_after_seconds(retry_after)),
                          "rate limited by the service"};
  }
  // 529 lies inside the 5xx range below, so it has to be tested first to keep its own code.
  if (status == 529) return ServiceFailure{"provider.overloaded", "the service is overloaded"};
  if (status >= 500 && status <= 599) return ServiceFailure{"provider.service_failed", "the service failed"};
  return std::nullopt;
}

// " (retry after 20 seconds)" for a wait in whole seconds, else nothing.
std::string retry_after_words(std::optional<std::string_view> retry_after) {
  if (!shared::retry_after_seconds(retry_after)) return {};
  return fmt::format(" (retry after {} seconds)", shared::trim_white_space(*retry_after));
}

}  // namespace

std::string_view configured_whisper_api_base_url() {
  return QV_WHISPER_API_BASE_URL;
}

// Splits at the first semicolon; without one, substr(0, npos) takes the whole text. Spaces around
// a piece are trimmed, but not inside it: "audio/webm; codecs=opus" gives "audio/webm" and
// "codecs=opus" and passes, while "audio / webm" and "a/b/c" fail because neither a space nor a
// slash is a token character.
bool is_valid_mime_type(std::string_view mime_type) {
  const auto semicolon = mime_type.find(';');
  const auto essence = shared::trim_white_space(mime_type.substr(0, semicolon));
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos || !is_token(essence.substr(0, slash)) || !is_token(essence.substr(slash + 1))) {
    return false;
  }
  if (semicolon == std::string_view::npos) return true;
  std::string_view rest = mime_type.substr(semicolon + 1);
  for (;;) {
    const auto next = rest.find(';');
    const auto parameter = shared::trim_white_space(rest.substr(0, next));
    const auto equals = parameter.find('=');
    // A trailing semicolon leaves an empty parameter without an equals sign, so "audio/wav;" is
    // refused, as is a quoted value, since the quote is not a token character.
    if (equals == std::string_view::npos || !is_token(parameter.substr(0, equals)) ||
        !is_token(parameter.substr(equals + 1))) {
      return false;
    }
    if (next == std::string_view::npos) return true;
    rest.remove_prefix(next + 1);
  }
}

std::string multipart_safe_file_name(std::string_view file_name) {
  std::string safe;
  for (const char c : file_name) {
    if (c != '\r' && c != '\n' && c != '"') safe += c;
  }
  return safe;
}

std::optional<std::string> whisper_error_detail(std::string_view body) {
  // Each step that does not match falls through to the raw body, so a plain-text or HTML error
  // page is still shown. An empty message string is returned as it is, and the callers' fallback
  // words are then not used.
  if (auto parsed = shared::parse_json_strict(body); parsed && parsed->is_object()) {
    const auto error = parsed->find("error");
    if (error != parsed->end() && error->is_object()) {
      const auto message = error->find("message");
      if (message != error->end() && message->is_string()) return message->get<std::string>();
    }
  }
  const auto trimmed = shared::trim_white_space(body);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

WhisperTranscriber::WhisperTranscriber(std::string endpoint, std::string api_key, std::optional<std::string> language,
                                       shared::HttpClient client, std::chrono::seconds stall)
    : endpoint_(std::move(endpoint)),
      api_key_(std::move(api_key)),
      language_(std::move(language)),
      client_(std::move(client)),
      stall_(stall) {}

shared::Result<WhisperTranscriber> WhisperTranscriber::create(std::string api_key, std::optional<std::string> language,
                                                              std::string base_url, std::chrono::seconds stall) {
  if (shared::trim_white_space(api_key).empty()) {
    return shared::broken("whisper api key is not configured");
  }
  auto client = shared::HttpClient::create();
  if (!client) {
    return shared::broken(fmt::format("failed to build whisper http client: {}", client.error().message));
  }
  return WhisperTranscriber(base_url + "/v1/audio/transcriptions", std::move(api_key), std::move(language),
                            std::move(*client), stall);
}

shared::Result<shared::MultipartBody> WhisperTranscriber::multipart_form_from_bytes(std::string bytes,
                                                                                    std::string_view file_name,
                                                                                    std::string_view mime_type) const {
  // A type that does not parse fails the call, whereas unwanted characters in the file name are
  // only dropped.
  if (!is_valid_mime_type(mime_type)) {
    return shared::broken(fmt::format("failed to build whisper multipart request: invalid MIME type '{}'",
                                      shared::to_valid_utf8_lossy(mime_type)));
  }
  shared::MultipartBody form;
  form.parts.push_back({"model", std::string("whisper-1")});
  form.parts.push_back({"file", std::move(bytes), multipart_safe_file_name(file_name), std::string(mime_type)});
  if (language_) form.parts.push_back({"language", *language_});
  return form;
}

shared::Result<std::string> WhisperTranscriber::parse_response(std::uint16_t status, std::string_view body,
                                                               std::optional<std::string_view> retry_after) {
  // The status is sorted before the body is read as an answer: refused keys first, then failures
  // with a code, then whatever else is not 2xx. A 429 with Retry-After 20 reads "whisper api
  // request failed: rate limited by the service (retry after 20 seconds): " followed by the
  // service's own explanation.
  if (status == 401 || status == 403) {
    return shared::broken(
        fmt::format("whisper authentication failed: {}", whisper_error_detail(body).value_or("authentication failed")));
  }
  if (const auto failure = service_failure(status, retry_after)) {
    return std::unexpected(shared::DomainError::infrastructure_with_code(
        failure->code,
        fmt::format("whisper api request failed: {}{}: {}", failure->words, retry_after_words(retry_after),
                    whisper_error_detail(body).value_or(fmt::format("request failed with status {}", status)))));
  }
  // A 3xx ends here too, because redirects are not followed.
  if (status < 200 || status > 299) {
    return shared::broken(fmt::format("whisper api request failed: {}", whisper_error_detail(body).value_or(fmt::format(
                                                                            "request failed with status {}", status))));
  }
  auto parsed = shared::parse_json_strict(body);
  if (!parsed) return shared::broken(fmt::format("whisper response malformed: {}", parsed.error()));
  if (!parsed->is_object()) {
    return shared::broken(
        fmt::format("whisper response malformed: invalid type: {}, expected an object", parsed->type_name()));
  }
  const auto text = parsed->find("text");
  if (text == parsed->end()) {
    return shared::broken("whisper response malformed: missing field `text`");
  }
  if (!text->is_string()) {
    return shared::broken(
        fmt::format("whisper response malformed: invalid type: {}, expected a string", text->type_name()));
  }
  // Blankness is judged on a trimmed view, but the text goes back with its white space.
  auto value = text->get<std::string>();
  if (shared::trim_white_space(value).empty()) {
    return shared::broken("whisper response malformed: missing text");
  }
  return value;
}

// Multiplying before dividing keeps fractions of a second: 2048 bytes add 500 ms, and 1 MiB adds
// 256 s, which makes 346 s in all. At 512 MiB, the most transcribe reads from a file, the product
// is about 5.4e11 and fits a 64-bit size_t.
std::chrono::milliseconds remote_transcription_time_limit(std::size_t upload_bytes) {
  constexpr std::size_t kUploadBytesPerSecond = 4 << 10;
  return std::chrono::seconds(90) + std::chrono::milliseconds(upload_bytes * 1000 / kUploadBytesPerSecond);
}

shared::Result<std::string> WhisperTranscriber::transcribe(const TemporaryAudioFile& audio) {
  auto bytes = read_private_file(audio.path);
  if (!bytes) {
    return shared::broken(
        fmt::format("failed to read temporary audio file: {}", shared::system_error_text(bytes.error())));
  }
  const auto name = fs::path(audio.path).filename().native();
  // A path without a last component, or with one that is not UTF-8, is sent under a fixed name
  // instead of failing.
  const std::string file_name = name.empty() || !shared::is_valid_utf8(name) ? std::string("audio.wav") : name;
  return transcribe_recorded_audio(file_name, "audio/wav", std::move(*bytes));
}

shared::Result<std::string> WhisperTranscriber::transcribe_recorded_audio(std::string_view file_name,
                                                                          std::string_view mime_type,
                                                                          std::string bytes) {
  // Taken before the bytes are moved into the form, after which their size is no longer known
  // here.
  const auto limit = remote_transcription_time_limit(bytes.size());
  auto form = QV_TRY(multipart_form_from_bytes(std::move(bytes), file_name, mime_type));
  shared::HttpRequest request;
  request.method = shared::HttpMethod::Post;
  request.url = endpoint_;
  request.timeouts = {.connect = 30s, .total = limit, .stall = stall_};
  request.redirects = shared::RedirectPolicy::DoNotFollow;
  request.headers = {{"Authorization", "Bearer " + api_key_}};
  request.body = std::move(form);
  auto response = client_.send(request);
  if (!response) {
    return shared::broken(fmt::format("whisper api request failed: {}", response.error().message));
  }
  return parse_response(static_cast<std::uint16_t>(response->status), response->body, response->header("retry-after"));
}

}  // namespace qv::capture
