/*
 * Holds secrets in a map and lets a test plant failures by operation and key. The three store
 * operations lock the one mutex, then ask failure_for for a planted error before they touch the
 * items, so a call that fails leaves the stored value as it was.
 */
#include "support/settings/in_memory_settings_secret_store.hpp"

#include "shared/domain/unicode.hpp"

namespace qv::settings {

// Reads failures_ without locking: the caller must already hold mutex_, which a thread may not
// lock twice.
std::optional<shared::DomainError> InMemorySettingsSecretStore::failure_for(Operation operation,
                                                                            SettingsSecretKey key) const {
  auto found = failures_.find({operation, key});
  if (found == failures_.end()) return std::nullopt;
  return shared::DomainError::infrastructure(found->second);
}

shared::Result<std::optional<std::string>> InMemorySettingsSecretStore::load(SettingsSecretKey key) const {
  std::lock_guard lock(mutex_);
  if (auto error = failure_for(Operation::Load, key)) return std::unexpected(std::move(*error));
  auto found = items_.find(key);
  // Trimming only decides whether the item is blank. A value such as " k " is returned with its
  // spaces, while "  " loads as none.
  if (found == items_.end() || shared::trim_white_space(found->second).empty()) return std::optional<std::string>{};
  return std::optional<std::string>{found->second};
}

shared::Result<void> InMemorySettingsSecretStore::save(SettingsSecretKey key, std::string_view value) const {
  std::lock_guard lock(mutex_);
  // Counted before the failure check, so a save that fails still raises change_count().
  ++changes_;
  if (auto error = failure_for(Operation::Save, key)) return std::unexpected(std::move(*error));
  items_[key] = std::string(value);
  return {};
}

shared::Result<void> InMemorySettingsSecretStore::remove(SettingsSecretKey key) const {
  std::lock_guard lock(mutex_);
  ++changes_;
  if (auto error = failure_for(Operation::Remove, key)) return std::unexpected(std::move(*error));
  // Erasing a key that holds nothing is no error, so removing twice succeeds.
  items_.erase(key);
  return {};
}

void InMemorySettingsSecretStore::fail(Operation operation, SettingsSecretKey key, std::string message) {
  std::lock_guard lock(mutex_);
  failures_[{operation, key}] = std::move(message);
}

void InMemorySettingsSecretStore::clear_failures() {
  std::lock_guard lock(mutex_);
  failures_.clear();
}

std::optional<std::string> InMemorySettingsSecretStore::stored(SettingsSecretKey key) const {
  std::lock_guard lock(mutex_);
  auto found = items_.find(key);
  if (found == items_.end()) return std::nullopt;
  return found->second;
}

int InMemorySettingsSecretStore::change_count() const {
  std::lock_guard lock(mutex_);
  return changes_;
}

}  // namespace qv::settings
