#pragma once

#include <string_view>

namespace qv::platform {

// The scheme and host under which the program's own pages are served.
inline constexpr std::string_view kAppScheme = "quorvellin";
inline constexpr std::string_view kAppOrigin = "quorvellin://localhost";

// True for an address of the program's own origin ("quorvellin://localhost/…").
bool is_app_page_uri(std::string_view uri);

enum class NavigationVerdict {
  Allow,           // the program's own page
  OpenExternally,  // refused in the window, handed to the opener
  Refuse,
};

enum class NavigationOrigin { ScriptOrRedirect, UserActivation };

// What the window does with a navigation: only the program's origin loads in
// the window; a web address the user activated goes to the default browser;
// anything else is refused, so no foreign page ever reaches the bridge.
NavigationVerdict classify_navigation(std::string_view uri, NavigationOrigin origin);

// The opener's scope: only "http://", "https://", "mailto:" and "tel:"
// addresses (scheme compared without regard to case).
bool opener_allows(std::string_view url);

// What a page's request for capture devices asks for.
struct UserMediaRequest {
  bool audio = false;
  bool video = false;
  bool display = false;
};

// Microphone access is granted to the program's own page alone, and only for
// audio: a camera or screen request, or a request from any other address, is
// refused.
bool allows_user_media(std::string_view page_uri, const UserMediaRequest& request);

}  // namespace qv::platform
