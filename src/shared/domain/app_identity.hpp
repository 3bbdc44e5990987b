#pragma once

#include <string_view>

namespace qv::shared {

// The application's reverse-domain identifier. Everything that names the
// application to the desktop (the keychain service of the API keys among them)
// derives from this one text, so changing it orphans stored secrets.
inline constexpr std::string_view kApplicationIdentifier = "app.quorvellin.desktop";

// The keychain service under which the API keys are stored.
inline constexpr std::string_view kSettingsKeychainService = "app.quorvellin.desktop.settings";
static_assert(kSettingsKeychainService.substr(0, kApplicationIdentifier.size()) == kApplicationIdentifier);

}  // namespace qv::shared
