#pragma once

#include "settings/domain/settings_model.hpp"
#include "shared/domain/result.hpp"

namespace qv::settings {

// The workspace settings file.
class SettingsConfigRepository {
 public:
  virtual ~SettingsConfigRepository() = default;
  // Reads, fills in defaults and validates; may rewrite the file in its
  // canonical place and form.
  virtual shared::Result<PersistedSettingsConfig> load() const = 0;
  // Merges the record into the current file, keeping keys it does not know.
  // Does not validate; callers validate first.
  virtual shared::Result<void> save(const PersistedSettingsConfig& config) const = 0;
};

}  // namespace qv::settings
