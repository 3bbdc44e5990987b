#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shared/domain/result.hpp"

namespace qv::settings {

// The three API keys, kept in the keychain and never in a file or the database.
enum class SettingsSecretKey { ClaudeApiKey, OpenAiApiKey, WhisperApiKey };

inline constexpr SettingsSecretKey kAllSettingsSecretKeys[] = {
    SettingsSecretKey::ClaudeApiKey, SettingsSecretKey::OpenAiApiKey, SettingsSecretKey::WhisperApiKey};

// The keychain account: "claude-api-key", "openai-api-key", "whisper-api-key".
std::string_view keychain_account(SettingsSecretKey key);
// The value's own name ("ClaudeApiKey"), used in messages.
std::string_view variant_name(SettingsSecretKey key);

// What a store's error says when the keychain itself cannot be reached (no
// session bus, no keyring daemon), as opposed to a refusal by a reachable one.
// The settings still load without it; saving a key fails with this text.
inline constexpr std::string_view kSecretServiceUnreachable =
    "the Secret Service is not reachable (no session bus or keyring daemon)";
bool is_secret_service_unreachable(const shared::DomainError& error);

class SettingsSecretStore {
 public:
  virtual ~SettingsSecretStore() = default;
  // The stored secret exactly as stored, or none when nothing usable (a missing
  // or blank item) is stored.
  virtual shared::Result<std::optional<std::string>> load(SettingsSecretKey key) const = 0;
  // Creates the item or replaces its value.
  virtual shared::Result<void> save(SettingsSecretKey key, std::string_view value) const = 0;
  // Removing a missing item succeeds.
  virtual shared::Result<void> remove(SettingsSecretKey key) const = 0;
};

// Holds nothing and refuses changes: the fast settings load must not touch the
// keychain.
class EmptySettingsSecretStore final : public SettingsSecretStore {
 public:
  shared::Result<std::optional<std::string>> load(SettingsSecretKey key) const override;
  shared::Result<void> save(SettingsSecretKey key, std::string_view value) const override;
  shared::Result<void> remove(SettingsSecretKey key) const override;
};

}  // namespace qv::settings
