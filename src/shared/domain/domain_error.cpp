#include "shared/domain/domain_error.hpp"

#include <array>
#include <utility>

#include "shared/domain/unicode.hpp"

namespace qv::shared {

std::string DomainError::display() const {
  return (kind_ == Kind::Validation ? "validation error: " : "infrastructure error: ") + message_;
}

std::string DomainError::debug() const {
  std::string out = kind_ == Kind::Validation ? "Validation(\"" : "Infrastructure(\"";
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
    if (message == text) return std::string(code);
  }
  return "validation.request.invalid";
}

std::string sanitize_infrastructure_message(std::string_view message) {
  struct Rule {
    std::initializer_list<std::string_view> needles;
    std::string_view code;
  };
  // Order matters: the first rule with a matching needle decides.
  static const std::array<Rule, 14> rules{{
      {{"the secret service is not reachable"}, "secure_store.unavailable"},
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
  const std::string lowered = to_lower_full(message);
  for (const auto& rule : rules) {
    for (std::string_view needle : rule.needles) {
      if (lowered.find(needle) != std::string::npos) return std::string(rule.code);
    }
  }
  return "infrastructure.unexpected";
}

}  // namespace qv::shared
