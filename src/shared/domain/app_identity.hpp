#pragma once

#include <string_view>

// The application's reverse-domain identifier, defined once. The window
// configuration, the keychain service of the API keys and the keychain schema
// all derive from this one text, so they can never drift apart; changing it
// orphans stored secrets and is a data migration, not a build option.
#define QV_APPLICATION_IDENTIFIER "app.quorvellin.desktop"

namespace qv::shared {

inline constexpr std::string_view kApplicationIdentifier = QV_APPLICATION_IDENTIFIER;

// The keychain service under which the API keys are stored.
inline constexpr std::string_view kSettingsKeychainService = QV_APPLICATION_IDENTIFIER ".settings";

// The keychain schema of the API key items.
inline constexpr std::string_view kSettingsKeychainSchema = QV_APPLICATION_IDENTIFIER ".ApiKey";

}  // namespace qv::shared
