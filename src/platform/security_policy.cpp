/*
 * Decides from the text of an address whether it may load in the window, go to the opener or use
 * the microphone. The functions keep no state, and the navigation and capture decisions share one
 * origin test.
 */
#include "platform/security_policy.hpp"

#include <array>
#include <cctype>
#include <string>

#include "shared/domain/ascii_case.hpp"

namespace qv::platform {

namespace {

using shared::starts_with_ignoring_case;

bool has_control_or_space(std::string_view text) {
  for (unsigned char c : text) {
    // The unsigned loop variable matters: with a signed char, bytes from 0x80 up would be negative
    // and count as control characters.
    if (c <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

bool is_app_page_uri(std::string_view uri) {
  // The origin must end right after the host: "quorvellin://localhost.evil" or
  // "quorvellin://localhost@x" are other hosts.
  if (!starts_with_ignoring_case(uri, "quorvellin://localhost")) return false;
  const std::string_view rest = uri.substr(kAppOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

NavigationVerdict classify_navigation(std::string_view uri, NavigationOrigin origin) {
  if (is_app_page_uri(uri)) return NavigationVerdict::Allow;
  if (origin == NavigationOrigin::UserActivation &&
      (starts_with_ignoring_case(uri, "http://") || starts_with_ignoring_case(uri, "https://"))) {
    return NavigationVerdict::OpenExternally;
  }
  return NavigationVerdict::Refuse;
}

bool opener_allows(std::string_view url) {
  if (has_control_or_space(url)) return false;
  static constexpr std::array<std::string_view, 4> kAllowed = {"http://", "https://", "mailto:", "tel:"};
  for (const auto prefix : kAllowed) {
    // A bare prefix such as "mailto:" is refused, as something must follow it.
    if (starts_with_ignoring_case(url, prefix) && url.size() > prefix.size()) return true;
  }
  return false;
}

bool allows_user_media(std::string_view page_uri, const UserMediaRequest& request) {
  return request.audio && !request.video && !request.display && is_app_page_uri(page_uri);
}

}  // namespace qv::platform
