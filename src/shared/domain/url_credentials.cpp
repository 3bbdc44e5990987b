#include "shared/domain/url_credentials.hpp"

#include <optional>
#include <utility>

#include "shared/domain/ascii_case.hpp"

namespace qv::shared {

namespace {

// Characters that end an address's authority inside a longer text (a git
// message quotes addresses in several ways).
constexpr std::string_view kAuthorityEnd = "/?#'\"`<>() \t\r\n";

bool is_scheme_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// The secret part [begin, end) of the address whose "://" is at scheme_end,
// or none; end_of_authority is where the authority ends in the text.
std::optional<std::pair<std::size_t, std::size_t>> credential_span(std::string_view text, std::size_t scheme_end,
                                                                   std::size_t& end_of_authority) {
  std::size_t scheme_begin = scheme_end;
  while (scheme_begin > 0 && is_scheme_character(text[scheme_begin - 1])) --scheme_begin;
  const auto scheme = text.substr(scheme_begin, scheme_end - scheme_begin);
  const bool web = equals_ignoring_case(scheme, "http") || equals_ignoring_case(scheme, "https");
  const std::size_t begin = scheme_end + 3;
  std::size_t end = text.find_first_of(kAuthorityEnd, begin);
  if (end == std::string_view::npos) end = text.size();
  end_of_authority = end;
  const auto authority = text.substr(begin, end - begin);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  if (web) return std::pair{begin, begin + at};
  const auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{begin + colon + 1, begin + at};
}

}  // namespace

bool url_carries_credentials(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return false;
  std::size_t end = 0;
  return credential_span(url, scheme_end, end).has_value();
}

std::string mask_url_credentials(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  std::size_t search = 0;
  for (;;) {
    const auto scheme_end = text.find("://", search);
    if (scheme_end == std::string_view::npos) break;
    std::size_t end = scheme_end + 3;
    if (const auto span = credential_span(text, scheme_end, end)) {
      out.append(text.substr(copied, span->first - copied));
      out += "***";
      copied = span->second;
    }
    search = end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace qv::shared
