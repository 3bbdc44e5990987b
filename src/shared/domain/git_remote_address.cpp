#include "shared/domain/git_remote_address.hpp"

#include <array>

#include "shared/domain/ascii_case.hpp"
#include "shared/domain/percent_decoding.hpp"

namespace qv::shared {

namespace {

bool starts_with_dash(std::string_view text) {
  return !text.empty() && text.front() == '-';
}

// "user@host" or "host", with the brackets of an IPv6 host taken off: both the
// whole and the host alone reach ssh's command line.
bool host_part_is_option(std::string_view authority) {
  if (starts_with_dash(authority)) return true;
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!authority.empty() && authority.front() == '[') authority.remove_prefix(1);
  return starts_with_dash(authority);
}

}  // namespace

std::optional<std::string> git_remote_address_refusal(std::string_view address) {
  if (address.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return "must not contain a line break or NUL character";
  }
  if (starts_with_dash(address)) return "must not begin with '-'";
  static constexpr std::array<std::string_view, 3> kSshSchemes{"ssh://", "git+ssh://", "ssh+git://"};
  for (const std::string_view scheme : kSshSchemes) {
    if (!starts_with_ignoring_case(address, scheme)) continue;
    // git decodes the whole address before it splits off the host
    // ("ssh://%2DoProxyCommand=…" reaches ssh as "-oProxyCommand=…").
    const std::string rest = percent_decode(address.substr(scheme.size()));
    if (host_part_is_option(std::string_view(rest).substr(0, rest.find('/')))) {
      return "must not name an ssh host beginning with '-'";
    }
    return std::nullopt;
  }
  // git reads "host:path" as ssh when no "://" comes first and the colon comes
  // before any slash.
  if (address.find("://") == std::string_view::npos) {
    const auto colon = address.find(':');
    const auto slash = address.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash) &&
        host_part_is_option(address.substr(0, colon))) {
      return "must not name an ssh host beginning with '-'";
    }
  }
  return std::nullopt;
}

}  // namespace qv::shared
