#pragma once

#include <string_view>

#include "settings/domain/settings_secret_store.hpp"
#include "shared/domain/app_identity.hpp"

namespace qv::settings {

// The API keys in the desktop keychain (the Secret Service, through libsecret):
// one item per key with the attributes "service" (the keychain service name) and
// "account" (the key's account). Every call goes to the keychain; nothing is
// cached. Build one per task; it is cheap to copy.
class KeyringSecretStore final : public SettingsSecretStore {
 public:
  explicit KeyringSecretStore(std::string_view service = shared::kSettingsKeychainService) : service_(service) {}

  shared::Result<std::optional<std::string>> load(SettingsSecretKey key) const override;
  shared::Result<void> save(SettingsSecretKey key, std::string_view value) const override;
  shared::Result<void> remove(SettingsSecretKey key) const override;

  std::string_view service() const noexcept { return service_; }

 private:
  std::string_view service_;
};

}  // namespace qv::settings
