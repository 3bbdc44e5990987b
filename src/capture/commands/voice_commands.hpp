#pragma once

// The voice commands: "start_recording", "stop_recording",
// "transcribe_recorded_audio" and "cancel_recording". Every failure answers a
// stable code of encode_recording_error; the raw error goes to one
// "[voice-input] " line on standard error beside it.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "capture/commands/transcribe_recorded_audio_dto.hpp"
#include "capture/domain/temporary_audio_file.hpp"
#include "settings/domain/local_whisper_model_catalog.hpp"
#include "settings/domain/local_whisper_model_files.hpp"
#include "settings/domain/settings_model.hpp"
#include "settings/domain/settings_runtime_state.hpp"
#include "settings/domain/settings_secret_store.hpp"
#include "shared/commands/command_result.hpp"
#include "workspace/domain/quorvellin_home_layout.hpp"
#include "workspace/domain/workspace_layout.hpp"

namespace qv::capture {

// The live recordings, the kept ones and the local transcriber's scratch runs.
struct VoiceDirectories {
  std::filesystem::path live_dir;
  std::filesystem::path store_root;
  std::filesystem::path transcription_dir;
  // The per-user private "audio-live", "audio" and "transcription".
  static VoiceDirectories defaults();
};

// What the transcription commands read: the layouts and settings, the
// keychain, the downloaded speech models, the service address and the
// speech-model repository.
struct VoiceTranscriptionContext {
  const workspace::QuorvellinHomeLayout& home;
  const workspace::WorkspaceLayout& workspace;
  const settings::SettingsRuntimeState& settings;
  const settings::SettingsSecretStore& secrets;
  const settings::LocalWhisperModelFiles& model_files;
  std::string whisper_api_base_url;
  settings::LocalWhisperModelSource model_source = settings::LocalWhisperModelSource::configured();
  VoiceDirectories directories = VoiceDirectories::defaults();
};

shared::CommandResult<std::string> start_recording(const VoiceDirectories& directories);
shared::CommandResult<std::string> stop_recording(const std::string& session_id,
                                                  const VoiceTranscriptionContext& context);
shared::CommandResult<std::string> transcribe_recorded_audio(TranscribeRecordedAudioRequestDto input,
                                                             const VoiceTranscriptionContext& context);
shared::CommandResult<void> cancel_recording(const std::string& session_id, const VoiceDirectories& directories);

// The settings copy to transcribe with; with local whisper and no model path,
// the largest verified downloaded model is put in place in memory.
shared::Result<settings::PersistedSettingsConfig> load_recorded_audio_transcriber_config(
    const VoiceTranscriptionContext& context);
std::optional<std::string> whisper_language_for_setting(settings::SettingsWhisperLanguage language);
// The final component, or "<unknown>".
std::string model_file_name_for_log(const std::filesystem::path& path);
// "bytes_read={} riff_wave={} head_hex={}", or "open_error={}" / "read_error={}".
std::string describe_audio_header(const std::filesystem::path& path);

// At start-up: ends recorders an earlier run left, empties the live and kept
// directories and removes stale transcription runs; nothing is reported.
void remove_leftover_audio(const VoiceDirectories& directories);
// The page that started the program's recordings is gone (it loaded anew):
// none of them can be stopped from it any more, so they end and their files go.
void end_page_recordings(const VoiceDirectories& directories);

}  // namespace qv::capture

namespace qv::capture {

// The remote service's base address when something other than the build's
// own is wanted (the headless driver's loopback server); registered as state.
struct WhisperApiAddress {
  std::string base_url;
};

}  // namespace qv::capture
