#include "shared/domain/url_credentials.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "shared/domain/ascii_case.hpp"
#include "shared/domain/percent_decoding.hpp"

namespace qv::shared {

namespace {

using Span = std::pair<std::size_t, std::size_t>;

// Characters that end an address's authority inside a longer text (a git
// message quotes addresses in several ways).
constexpr std::string_view kAuthorityEnd = "/?#'\"`<>() \t\r\n";
// Characters that end the address itself there.
constexpr std::string_view kAddressEnd = "'\"`<>() \t\r\n";

// Query parameters that carry a secret in the address of a forge or a proxy
// ("https://host/repo.git?access_token=…").
constexpr std::string_view kSecretQueryNames[] = {"access_token",  "auth_token", "oauth_token", "private_token",
                                                  "token",         "password",   "passwd",      "secret",
                                                  "client_secret", "api_key",    "apikey"};

bool is_scheme_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// A server reads "access%5Ftoken" as "access_token": the name is compared as
// the server reads it.
bool is_secret_query_name(std::string_view written) {
  const std::string name = percent_decode(written);
  return std::any_of(std::begin(kSecretQueryNames), std::end(kSecretQueryNames),
                     [&](std::string_view secret) { return equals_ignoring_case(name, secret); });
}

// The values of secret parameters in the query that starts at `question`
// (the "?") and runs to `end`.
void add_query_spans(std::string_view text, std::size_t question, std::size_t end, std::vector<Span>& spans) {
  std::size_t query_end = text.find('#', question);
  if (query_end == std::string_view::npos || query_end > end) query_end = end;
  std::size_t begin = question + 1;
  while (begin < query_end) {
    std::size_t stop = text.find_first_of("&;", begin);
    if (stop == std::string_view::npos || stop > query_end) stop = query_end;
    const std::string_view pair = text.substr(begin, stop - begin);
    if (const auto equals = pair.find('=');
        equals != std::string_view::npos && equals + 1 < pair.size() && is_secret_query_name(pair.substr(0, equals))) {
      spans.emplace_back(begin + equals + 1, stop);
    }
    begin = stop + 1;
  }
}

// The secret parts of the address whose "://" is at scheme_end; end_of_authority
// is where its authority ends in the text.
std::vector<Span> credential_spans(std::string_view text, std::size_t scheme_end, std::size_t& end_of_authority) {
  std::vector<Span> spans;
  std::size_t scheme_begin = scheme_end;
  while (scheme_begin > 0 && is_scheme_character(text[scheme_begin - 1])) --scheme_begin;
  const auto scheme = text.substr(scheme_begin, scheme_end - scheme_begin);
  const bool web = equals_ignoring_case(scheme, "http") || equals_ignoring_case(scheme, "https");
  const std::size_t begin = scheme_end + 3;
  std::size_t end = text.find_first_of(kAuthorityEnd, begin);
  if (end == std::string_view::npos) end = text.size();
  end_of_authority = end;
  const auto authority = text.substr(begin, end - begin);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    if (web) {
      spans.emplace_back(begin, begin + at);
    } else if (const auto colon = authority.substr(0, at).find(':'); colon != std::string_view::npos) {
      spans.emplace_back(begin + colon + 1, begin + at);
    }
  }
  std::size_t address_end = text.find_first_of(kAddressEnd, end);
  if (address_end == std::string_view::npos) address_end = text.size();
  if (const auto question = text.find('?', end); question != std::string_view::npos && question < address_end) {
    add_query_spans(text, question, address_end, spans);
  }
  return spans;
}

}  // namespace

bool url_carries_credentials(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return false;
  std::size_t end = 0;
  return !credential_spans(url, scheme_end, end).empty();
}

std::string mask_url_credentials(std::string_view text) {
  std::vector<Span> spans;
  std::size_t search = 0;
  for (;;) {
    const auto scheme_end = text.find("://", search);
    if (scheme_end == std::string_view::npos) break;
    std::size_t end = scheme_end + 3;
    for (const auto& span : credential_spans(text, scheme_end, end)) spans.push_back(span);
    search = end;
  }
  // An address inside another's query may overlap it: each secret byte is masked once.
  std::sort(spans.begin(), spans.end());
  std::string out;
  std::size_t copied = 0;
  for (const auto& [begin, end] : spans) {
    if (end <= copied) continue;
    out.append(text.substr(copied, std::max(begin, copied) - copied));
    if (begin >= copied) out += "***";
    copied = end;
  }
  out.append(text.substr(copied));
  return out;
}

std::string url_without_user_info(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const std::size_t authority = scheme_end + 3;
  const std::size_t authority_end = std::min(url.find_first_of("/?#", authority), url.size());
  const std::size_t at = url.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos || at < authority) return std::string(url);
  return std::string(url.substr(0, authority)) + std::string(url.substr(at + 1));
}

}  // namespace qv::shared
