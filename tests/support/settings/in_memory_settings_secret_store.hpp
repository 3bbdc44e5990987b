#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "settings/domain/settings_secret_store.hpp"

namespace qv::settings {

// A secret store in memory, for tests of every area that reads API keys. It
// behaves like the keychain store (blank items load as none) and can be told to
// fail the operations on one key, to exercise compensation paths.
class InMemorySettingsSecretStore final : public SettingsSecretStore {
 public:
  enum class Operation { Load, Save, Remove };

  shared::Result<std::optional<std::string>> load(SettingsSecretKey key) const override;
  shared::Result<void> save(SettingsSecretKey key, std::string_view value) const override;
  shared::Result<void> remove(SettingsSecretKey key) const override;

  // Makes every later `operation` on `key` fail with an infrastructure error
  // whose message is `message`, until clear_failures().
  void fail(Operation operation, SettingsSecretKey key, std::string message);
  void clear_failures();

  // The raw stored item, blank or not; for assertions.
  std::optional<std::string> stored(SettingsSecretKey key) const;
  // Number of save and remove calls so far.
  int change_count() const;

 private:
  std::optional<shared::DomainError> failure_for(Operation operation, SettingsSecretKey key) const;

  mutable std::mutex mutex_;
  mutable std::map<SettingsSecretKey, std::string> items_;
  std::map<std::pair<Operation, SettingsSecretKey>, std::string> failures_;
  mutable int changes_ = 0;
};

}  // namespace qv::settings
