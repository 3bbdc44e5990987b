#pragma once

#include <string>

#include "settings/domain/settings_model.hpp"
#include "settings/domain/settings_secret_store.hpp"
#include "shared/domain/result.hpp"

namespace qv::settings {

struct WhisperTranscriptionSettings {
  std::string api_key;
  SettingsWhisperLanguage language = SettingsWhisperLanguage::Auto;
};

// The key and language for a remote transcription; fails when no key is stored.
shared::Result<WhisperTranscriptionSettings> load_whisper_transcription_settings(
    const PersistedSettingsConfig& config, const SettingsSecretStore& secret_store);

}  // namespace qv::settings
