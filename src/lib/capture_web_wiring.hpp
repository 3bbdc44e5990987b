#pragma once

// The web capture commands over the registered state objects: the page
// fetcher, the provider of the settings for the summary, the Markdown and
// SQLite stores of the snapshot and the post-save extraction worker.

#include <string>

#include "capture/commands/url_snapshot_commands.hpp"
#include "platform/shell/app_handle.hpp"
#include "settings/domain/settings_runtime_state.hpp"
#include "shared/commands/command_result.hpp"
#include "shared/infrastructure/app_database.hpp"
#include "workspace/domain/workspace_layout.hpp"

namespace qv::lib {

shared::CommandResult<capture::UrlSnapshotPreviewDto> fetch_url_snapshot_preview_command(
    const std::string& url, platform::AppHandle& app, const settings::SettingsRuntimeState& settings);

shared::CommandResult<std::string> save_url_snapshot_command(const capture::SaveUrlSnapshotRequestDto& request,
                                                             platform::AppHandle& app,
                                                             const workspace::WorkspaceLayout& layout,
                                                             const shared::AppDatabase& database,
                                                             const settings::SettingsRuntimeState& settings);

// "load_remote_image_data_url": the web image the user asked the editor preview
// to show, as a "data:" URL whose type its bytes give; the page loads no web
// address itself.
shared::CommandResult<std::string> load_remote_image_data_url_command(const std::string& url);

}  // namespace qv::lib
