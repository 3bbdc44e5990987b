#pragma once

// The keychain store of the process: one, built here and handed down to every
// command and worker that reads or writes an API key.

#include <memory>

#include "platform/shell/app_handle.hpp"
#include "settings/domain/settings_secret_store.hpp"

namespace qv::lib {

// The program's own store over the keychain, built on first use.
std::shared_ptr<settings::SettingsSecretStore> keychain_secret_store();

// Registers the keychain store as the settings' secret store; a store registered
// before start-up (the headless driver's choice) is kept.
void register_secret_store(platform::StateRegistry& state);

// The registered store; the keychain store when none is registered (a command
// run without start-up).
std::shared_ptr<const settings::SettingsSecretStore> registered_secret_store(platform::AppHandle& app);

}  // namespace qv::lib
