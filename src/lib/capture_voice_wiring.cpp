/*
 * Connects the voice commands to the capture code by collecting what each one needs from the
 * application state. Starting, cancelling and both clean-up calls work on the same default voice
 * directories, so they find each other's recordings. The two commands that yield a transcript
 * build a context of layouts, settings, secrets, model files and service address for the length of
 * one call.
 */
#include "lib/capture_voice_wiring.hpp"

#include <utility>

#include "capture/commands/voice_commands.hpp"
#include "capture/infrastructure/whisper_transcriber.hpp"
#include "lib/settings_wiring.hpp"
#include "settings/application/local_whisper_models.hpp"

namespace qv::lib::capture_voice_wiring {

namespace {

std::string whisper_api_base_url(platform::AppHandle& app) {
  // An address registered in the application state wins over the configured one. It is looked up
  // anew for each transcription.
  if (auto address = app.state().try_get<capture::WhisperApiAddress>()) return address->base_url;
  return std::string(capture::configured_whisper_api_base_url());
}

}  // namespace

shared::CommandResult<std::string> start_recording() {
  return capture::start_recording(capture::VoiceDirectories::defaults());
}

shared::CommandResult<std::string> stop_recording(const std::string& session_id, platform::AppHandle& app,
                                                  const workspace::QuorvellinHomeLayout& home,
                                                  const workspace::WorkspaceLayout& workspace,
                                                  const settings::SettingsRuntimeState& settings) {
  // The store and the model files are locals because the context is built over them; they have to
  // outlive the call below.
  const auto secrets = registered_secret_store(app);
  const settings::VerifiedLocalWhisperModelFiles model_files;
  const capture::VoiceTranscriptionContext context{home,     workspace,   settings,
                                                   *secrets, model_files, whisper_api_base_url(app)};
  return capture::stop_recording(session_id, context);
}

shared::CommandResult<std::string> transcribe_recorded_audio(capture::TranscribeRecordedAudioRequestDto& input,
                                                             platform::AppHandle& app,
                                                             const workspace::QuorvellinHomeLayout& home,
                                                             const workspace::WorkspaceLayout& workspace,
                                                             const settings::SettingsRuntimeState& settings) {
  const auto secrets = registered_secret_store(app);
  const settings::VerifiedLocalWhisperModelFiles model_files;
  const capture::VoiceTranscriptionContext context{home,     workspace,   settings,
                                                   *secrets, model_files, whisper_api_base_url(app)};
  // The request is handed over by move, although it came in as a plain reference, so the caller
  // must not rely on its contents afterwards.
  return capture::transcribe_recorded_audio(std::move(input), context);
}

// The session id alone selects the recording; the workspace is accepted but plays no part.
shared::CommandResult<void> cancel_recording(const std::string& session_id, const workspace::WorkspaceLayout&) {
  return capture::cancel_recording(session_id, capture::VoiceDirectories::defaults());
}

void remove_leftover_audio() {
  capture::remove_leftover_audio(capture::VoiceDirectories::defaults());
}

void end_page_recordings() {
  capture::end_page_recordings(capture::VoiceDirectories::defaults());
}

}  // namespace qv::lib::capture_voice_wiring
