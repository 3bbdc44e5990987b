/*
 * Renders a DomainError as text and maps it to a dotted error code. A code stored in the error is
 * returned as it is; without one, the error's kind picks the validation or the infrastructure
 * lookup, which reads the message. Validation messages are compared with case, by whole text or by
 * beginning, while infrastructure messages are lowercased and mostly searched for phrases. The
 * codes hang on the wording, so a reworded message can silently fall to the general code at the
 * end of its lookup.
 */
#include "shared/domain/domain_error.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "shared/domain/unicode.hpp"

namespace qv::shared {

std::string DomainError::display() const {
  return (kind_ == Kind::Validation ? "validation error: " : "infrastructure error: ") + message_;
}

std::string DomainError::debug() const {
  std::string out = kind_ == Kind::Validation ? "Validation(\"" : "Infrastructure(\"";
  // Going byte by byte keeps UTF-8 intact, because no byte of a multi-byte character equals one of
  // these ASCII characters. Control characters other than the three named here pass through
  // unchanged.
  for (char c : message_) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  out += "\")";
  return out;
}

std::string sanitize_domain_error(const DomainError& error) {
  if (error.code()) return *error.code();
  return error.is_validation() ? sanitize_validation_message(error.message())
                               : sanitize_infrastructure_message(error.message());
}

std::string sanitize_validation_message(std::string_view message) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> table{{
      {"recording session id must be a UUID", "validation.recording_session_id.invalid"},
      {"dialogue query must not be empty", "validation.dialogue_query.empty"},
      {"recording session id must not be empty", "validation.recording_session_id.empty"},
      {"concept extraction source_id must not be empty", "validation.source_id.empty"},
      {"git_sync.remote_url must not contain credentials", "validation.git_sync_remote_url.credentials"},
  }};
  for (const auto& [text, code] : table) {
    // The whole text must match: one added full stop already leads to the general code.
    if (message == text) return std::string(code);
  }
  // A captured page's fields past their limits: the screen names the field
  // and the limit.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> too_long{{
      {"url snapshot summary must be at most ", "validation.url_snapshot_summary.too_long"},
      {"url snapshot title must be at most ", "validation.url_snapshot_title.too_long"},
      {"url snapshot url must be at most ", "validation.url_snapshot_url.too_long"},
  }};
  for (const auto& [start, code] : too_long) {
    // Only the beginning is compared, because the limit that follows it may be any number.
    if (message.starts_with(start)) return std::string(code);
  }
  return "validation.request.invalid";
}

namespace {

// A failed web fetch (a page to capture, a clicked web image) as the network
// code of its cause; none for any other message.
std::optional<std::string_view> web_fetch_code(std::string_view lowered) {
  // The text must already be lowercased, since every phrase here is lowercase and compared
  // exactly. Once one of these two beginnings matches, some code is always returned and the
  // general rules are not consulted.
  for (const std::string_view start : {"failed to fetch web page '", "failed to fetch web image '"}) {
    if (!lowered.starts_with(start)) continue;
    // The cause follows the quoted address, which may hold any word itself.
    const std::size_t quoted_end = lowered.find("': ", start.size());
    // The 3 skips the quote, colon and space. Without that separator the cause is empty, no phrase
    // matches, and the result is network.web_page_failed.
    const std::string_view cause =
        quoted_end == std::string_view::npos ? std::string_view() : lowered.substr(quoted_end + 3);
    const auto has = [cause](std::initializer_list<std::string_view> needles) {
      return std::any_of(needles.begin(), needles.end(),
                         [cause](std::string_view needle) { return cause.find(needle) != std::string_view::npos; });
    };
    // Timeouts are tested first, so "failed to connect: timed out" gives network.web_page_timeout
    // rather than network.web_page_unreachable.
    if (has({"timeout was reached", "timed out"})) return "network.web_page_timeout";
    if (has({"redirect"})) return "network.web_page_redirect_refused";
    if (has({"couldn't resolve", "could not resolve", "couldn't connect", "could not connect", "failed to connect",
             "resolved to no address"})) {
      return "network.web_page_unreachable";
    }
    if (cause.starts_with("http status ")) return "network.web_page_status";
    return "network.web_page_failed";
  }
  if (lowered.starts_with("unsupported content type for '")) return "network.web_page_unsupported_type";
  if (lowered.starts_with("fetched page '") &&
      (lowered.ends_with("' did not contain readable text") || lowered.find("' is not text") != std::string::npos)) {
    return "network.web_page_no_text";
  }
  return std::nullopt;
}

}  // namespace

// Looks from the specific to the general: oversized program files, then web fetches, then the rule
// table. The message itself is never returned, only a code.
std::string sanitize_infrastructure_message(std::string_view message) {
  struct Rule {
    std::initializer_list<std::string_view> needles;
    std::string_view code;
  };
  // Order matters: the first rule with a matching needle decides.
  static const std::array<Rule, 15> rules{{
      {{"the secret service is not reachable"}, "secure_store.unavailable"},
      {{"was deleted or replaced while the program was running"}, "database.file_gone"},
      {{"claude api key is not configured"}, "auth.claude.missing_credentials"},
      {{"whisper api key is not configured"}, "auth.whisper.missing_credentials"},
      {{"authentication required", "auth required", "requires authentication"}, "auth.provider.required"},
      {{"not installed", "provider unavailable"}, "provider.unavailable"},
      // What a model service said of itself, in the words its adapters write.
      {{"rate limited by the service"}, "provider.rate_limited"},
      {{"the service is overloaded"}, "provider.overloaded"},
      {{"the service failed"}, "provider.service_failed"},
      {{"invalid response", "response malformed"}, "provider.invalid_response"},
      {{"api request failed", "api request returned", "provider failed"}, "provider.request_failed"},
      // A web page's body: network failures, not the file system's.
      {{"timed out receiving web page body"}, "network.web_page_timeout"},
      {{"web page body over the size limit"}, "network.web_page_too_large"},
      {{"failed to receive web page body"}, "network.web_page_failed"},
      {{"failed to read ", "failed to resolve ", "failed to inspect ", "failed to canonicalize ",
        "path is not valid utf-8"},
       "filesystem.access_failed"},
  }};
  // Needles are compared with this lowercased copy, so a needle written with a capital letter
  // would never match.
  const std::string lowered = to_lower_full(message);
  // The program's own files past what its reader takes: the page names the
  // file, so that the user knows which one to mend.
  if (lowered.find("is larger than 10 mib") != std::string::npos) {
    // This has to come before the rules, where "failed to read " would turn the same message into
    // filesystem.access_failed. Any other file over the limit goes on to the lookups below.
    if (lowered.find("failed to read settings config ") != std::string::npos) return "filesystem.settings_too_large";
    if (lowered.find("failed to read workspace registry ") != std::string::npos) {
      return "filesystem.registry_too_large";
    }
  }
  // This runs before the rules because a quoted address can itself contain one of their needles.
  if (const auto code = web_fetch_code(lowered)) return std::string(*code);
  // Table order decides, not the position in the message: "api request failed: invalid response"
  // gives provider.invalid_response, as that rule stands before the one for failed requests.
  for (const auto& rule : rules) {
    for (std::string_view needle : rule.needles) {
      if (lowered.find(needle) != std::string::npos) return std::string(rule.code);
    }
  }
  return "infrastructure.unexpected";
}

}  // namespace qv::shared
