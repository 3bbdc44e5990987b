#pragma once

// The voice commands over the registered state objects and the keychain.

#include <string>

#include "capture/commands/transcribe_recorded_audio_dto.hpp"
#include "platform/shell/app_handle.hpp"
#include "settings/domain/settings_runtime_state.hpp"
#include "shared/commands/command_result.hpp"
#include "workspace/domain/quorvellin_home_layout.hpp"
#include "workspace/domain/workspace_layout.hpp"

namespace qv::lib::capture_voice_wiring {

shared::CommandResult<std::string> start_recording();
shared::CommandResult<std::string> stop_recording(const std::string& session_id, platform::AppHandle& app,
                                                  const workspace::QuorvellinHomeLayout& home,
                                                  const workspace::WorkspaceLayout& workspace,
                                                  const settings::SettingsRuntimeState& settings);
shared::CommandResult<std::string> transcribe_recorded_audio(capture::TranscribeRecordedAudioRequestDto& input,
                                                             platform::AppHandle& app,
                                                             const workspace::QuorvellinHomeLayout& home,
                                                             const workspace::WorkspaceLayout& workspace,
                                                             const settings::SettingsRuntimeState& settings);
shared::CommandResult<void> cancel_recording(const std::string& session_id,
                                             const workspace::WorkspaceLayout& workspace);

// Start-up: recordings left by an earlier run, kept or live, are removed.
void remove_leftover_audio();
// The window's page loads anew: the recordings the earlier page started end.
void end_page_recordings();

}  // namespace qv::lib::capture_voice_wiring
