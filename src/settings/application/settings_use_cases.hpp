#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scoring/domain/core_registry.hpp"
#include "settings/domain/settings_config_repository.hpp"
#include "settings/domain/settings_model.hpp"
#include "settings/domain/settings_secret_store.hpp"
#include "settings/domain/whisper_transcription_settings.hpp"

namespace qv::settings {

// The settings as the interface is shown them: the stored settings without
// their version, the core budget, and whether each API key is configured (never
// a key's value).
struct SettingsSnapshot : SettingsValues {
  bool claude_api_key_configured = false;
  bool openai_api_key_configured = false;
  bool whisper_api_key_configured = false;
  std::uint32_t core_budget_tokens = 0;

  friend bool operator==(const SettingsSnapshot&, const SettingsSnapshot&) = default;
};

// Reads the settings file, the core budget and which keys are configured.
// Whether each of the three keys is configured, in the order of
// kAllSettingsSecretKeys. A keychain that cannot be reached reads as three
// unconfigured keys, with one line on standard error saying why; any other
// keychain failure is the error.
shared::Result<std::array<bool, 3>> configured_secret_flags(const SettingsSecretStore& secret_store);

shared::Result<SettingsSnapshot> load_settings(std::string_view workspace_root_text,
                                               const SettingsConfigRepository& config_repository,
                                               const SettingsSecretStore& secret_store,
                                               const scoring::CoreRegistryRepository& core_registry);

// Saves the settings, the three keys and the core budget as one unit: when a
// step fails after the budget was written, the budget and every key changed so
// far are put back and the settings file is left as it was.
shared::Result<SettingsSnapshot> save_settings(SaveSettingsRequest request, std::string_view workspace_root_text,
                                               const SettingsConfigRepository& config_repository,
                                               const SettingsSecretStore& secret_store,
                                               const scoring::CoreRegistryRepository& core_registry);

// Sets the core budget, keeping the usage; returns the written record.
shared::Result<scoring::CoreRegistryRecord> update_core_budget(std::uint32_t budget_tokens,
                                                               const scoring::CoreRegistryRepository& core_registry);

// The steps of the save's compensation.
shared::Result<void> apply_secret_update(const SettingsSecretStore& secret_store, SettingsSecretKey key,
                                         const SettingsSecretUpdate& update);
shared::DomainError combine_error(shared::DomainError first, shared::DomainError second);
shared::DomainError rollback_secret_store(
    const SettingsSecretStore& secret_store, const scoring::CoreRegistryRepository& core_registry,
    const scoring::CoreRegistryRecord& previous_core_record,
    const std::vector<std::pair<SettingsSecretKey, std::optional<std::string>>>& previous_values,
    shared::DomainError cause);

}  // namespace qv::settings
