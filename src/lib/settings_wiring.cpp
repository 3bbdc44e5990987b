/*
 * Supplies the secret store, preferring a registered one and otherwise falling back to a single
 * shared keychain store.
 */
#include "lib/settings_wiring.hpp"

#include "settings/infrastructure/keyring_secret_store.hpp"

namespace qv::lib {

std::shared_ptr<settings::SettingsSecretStore> keychain_secret_store() {
  // A function-local static is initialised once even when several threads arrive together, so all
  // callers share one store.
  static const std::shared_ptr<settings::SettingsSecretStore> store = std::make_shared<settings::KeyringSecretStore>();
  return store;
}

void register_secret_store(platform::StateRegistry& state) {
  state.manage<settings::SettingsSecretStore>(keychain_secret_store());
}

std::shared_ptr<const settings::SettingsSecretStore> registered_secret_store(platform::AppHandle& app) {
  if (auto registered = app.state().try_get<settings::SettingsSecretStore>()) return registered;
  return keychain_secret_store();
}

}  // namespace qv::lib
