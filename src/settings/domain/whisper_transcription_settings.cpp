/*
 * Combines the stored API key with the configured language for a remote transcription.
 */
#include "settings/domain/whisper_transcription_settings.hpp"

#include <utility>

#include "shared/domain/unicode.hpp"

namespace qv::settings {

shared::Result<WhisperTranscriptionSettings> load_whisper_transcription_settings(
    const PersistedSettingsConfig& config, const SettingsSecretStore& secret_store) {
  auto key = QV_TRY(secret_store.load(SettingsSecretKey::WhisperApiKey));
  // Trimming serves only this test; the key is passed on untrimmed.
  if (!key || shared::trim_white_space(*key).empty()) {
    return std::unexpected(shared::DomainError::infrastructure("whisper api key is not configured"));
  }
  return WhisperTranscriptionSettings{std::move(*key), config.whisper_language};
}

}  // namespace qv::settings
