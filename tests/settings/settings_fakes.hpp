#pragma once

#include <optional>

#include "scoring/domain/core_registry.hpp"
#include "settings/domain/settings_config_repository.hpp"

namespace qv::settings::fakes {

// The settings file as a value, with an injectable save failure.
class FakeSettingsConfigRepository final : public SettingsConfigRepository {
 public:
  shared::Result<PersistedSettingsConfig> load() const override { return stored; }
  shared::Result<void> save(const PersistedSettingsConfig& config) const override {
    ++saves;
    if (save_error) return std::unexpected(*save_error);
    stored = config;
    return {};
  }

  mutable PersistedSettingsConfig stored;
  std::optional<shared::DomainError> save_error;
  mutable int saves = 0;
};

// The core registry row in memory. Saves beyond `save_error_after` fail.
class FakeCoreRegistryRepository final : public scoring::CoreRegistryRepository {
 public:
  shared::Result<scoring::CoreRegistryRecord> fetch() const override {
    ++fetches;
    if (!record) return std::unexpected(shared::DomainError::infrastructure("failed to fetch core registry row: none"));
    return *record;
  }
  shared::Result<void> save(const scoring::CoreRegistryRecord& value) const override {
    ++saves;
    if (save_error_after && saves > *save_error_after) {
      return std::unexpected(shared::DomainError::infrastructure("failed to save core registry record: injected"));
    }
    record = value;
    return {};
  }

  mutable std::optional<scoring::CoreRegistryRecord> record;
  std::optional<int> save_error_after;
  mutable int fetches = 0;
  mutable int saves = 0;
};

}  // namespace qv::settings::fakes
