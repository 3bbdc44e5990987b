/*
 * Gives each API key its keychain account and its name for messages, recognises the error that
 * means no keychain can be reached, and supplies a store that reads as empty and fails every
 * change.
 */
#include "settings/domain/settings_secret_store.hpp"

namespace qv::settings {

std::string_view keychain_account(SettingsSecretKey key) {
  switch (key) {
    case SettingsSecretKey::ClaudeApiKey:
      return "claude-api-key";
    case SettingsSecretKey::OpenAiApiKey:
      return "openai-api-key";
    case SettingsSecretKey::WhisperApiKey:
      return "whisper-api-key";
  }
  // Reached only for a value outside the enumeration, such as one made by a cast.
  return "claude-api-key";
}

std::string_view variant_name(SettingsSecretKey key) {
  switch (key) {
    case SettingsSecretKey::ClaudeApiKey:
      return "ClaudeApiKey";
    case SettingsSecretKey::OpenAiApiKey:
      return "OpenAiApiKey";
    case SettingsSecretKey::WhisperApiKey:
      return "WhisperApiKey";
  }
  return "ClaudeApiKey";
}

// Searches the whole message because a store puts its own prefix before the phrase, as in "failed
// to save secure setting ClaudeApiKey: ...". A wrapper that rewords the phrase would hide this
// case.
bool is_secret_service_unreachable(const shared::DomainError& error) {
  return error.message().find(kSecretServiceUnreachable) != std::string::npos;
}

shared::Result<std::optional<std::string>> EmptySettingsSecretStore::load(SettingsSecretKey) const {
  return std::optional<std::string>{};
}

shared::Result<void> EmptySettingsSecretStore::save(SettingsSecretKey, std::string_view) const {
  return std::unexpected(shared::DomainError::infrastructure("fast settings load must not write secure settings"));
}

shared::Result<void> EmptySettingsSecretStore::remove(SettingsSecretKey) const {
  return std::unexpected(shared::DomainError::infrastructure("fast settings load must not delete secure settings"));
}

}  // namespace qv::settings
