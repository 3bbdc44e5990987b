#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/shell/app_handle.hpp"
#include "shared/commands/command_result.hpp"
#include "workspace/application/bootstrap_workspace.hpp"
#include "workspace/application/workspace_registry.hpp"
#include "workspace/domain/port.hpp"
#include "workspace/domain/quorvellin_home_layout.hpp"
#include "workspace/domain/workspace_layout.hpp"

namespace qv::workspace {

// The status record is sent as it stands: {"rootPath", "summary"}.
template <class Json>
void to_json(Json& json, const FilesystemFoundationStatus& status) {
  json = Json::object();
  json["rootPath"] = status.root_path;
  json["summary"] = status.summary;
}

}  // namespace qv::workspace

namespace qv::workspace::commands {

struct WorkspaceRegistryEntryDto {
  std::string root_path;
  std::string display_name;
  bool active = false;
  bool missing = false;
  std::optional<std::string> last_opened_at;
};

struct WorkspaceRegistrySnapshotDto {
  std::string active_workspace_root;
  std::vector<WorkspaceRegistryEntryDto> known_workspaces;
  // Open and create only: what the bootstrap found and left alone, as
  // sentences ("notices", written only when there is one).
  std::vector<std::string> notices;
};

struct WorkspaceSwitchResultDto {
  std::string active_workspace_root;
  bool restart_started = false;
  bool restart_required = true;
  // The display text of the restart failure; none on success.
  std::optional<std::string> error;
};

WorkspaceRegistrySnapshotDto to_snapshot_dto(WorkspaceRegistrySnapshot snapshot);

template <class Json>
void to_json(Json& json, const WorkspaceRegistryEntryDto& entry) {
  json = Json::object();
  json["rootPath"] = entry.root_path;
  json["displayName"] = entry.display_name;
  json["active"] = entry.active;
  json["missing"] = entry.missing;
  json["lastOpenedAt"] = entry.last_opened_at ? Json(*entry.last_opened_at) : Json(nullptr);
}

template <class Json>
void to_json(Json& json, const WorkspaceRegistrySnapshotDto& snapshot) {
  json = Json::object();
  json["activeWorkspaceRoot"] = snapshot.active_workspace_root;
  Json known = Json::array();
  for (const auto& entry : snapshot.known_workspaces) known.push_back(Json(entry));
  json["knownWorkspaces"] = std::move(known);
  if (!snapshot.notices.empty()) json["notices"] = snapshot.notices;
}

template <class Json>
void to_json(Json& json, const WorkspaceSwitchResultDto& result) {
  json = Json::object();
  json["activeWorkspaceRoot"] = result.active_workspace_root;
  json["restartStarted"] = result.restart_started;
  json["restartRequired"] = result.restart_required;
  json["error"] = result.error ? Json(*result.error) : Json(nullptr);
}

// The user's documents directory from the shell, or the error code of
// "failed to resolve documents directory: {}".
shared::CommandResult<std::filesystem::path> documents_dir_from_app_handle(platform::AppHandle& app);

// "list_workspaces": takes no lock.
shared::CommandResult<WorkspaceRegistrySnapshotDto> list_workspaces(platform::AppHandle& app,
                                                                    const QuorvellinHomeLayout& home);
// "open_workspace": registers an existing directory and bootstraps it; a
// legacy settings file there is taken over only when `legacy_settings` accepts it.
shared::CommandResult<WorkspaceRegistrySnapshotDto> open_workspace(const std::string& root_path,
                                                                   const std::optional<std::string>& name,
                                                                   const std::optional<std::string>& display_name,
                                                                   platform::AppHandle& app,
                                                                   const QuorvellinHomeLayout& home,
                                                                   const LegacySettingsCheck& legacy_settings);
// "create_workspace": as open_workspace for a directory that may not exist yet.
shared::CommandResult<WorkspaceRegistrySnapshotDto> create_workspace(const std::string& root_path,
                                                                     const std::optional<std::string>& name,
                                                                     const std::optional<std::string>& display_name,
                                                                     platform::AppHandle& app,
                                                                     const QuorvellinHomeLayout& home,
                                                                     const LegacySettingsCheck& legacy_settings);
// "delete_workspace": forgets the workspace and deletes its directory; never
// the one the process runs on (`running`).
shared::CommandResult<WorkspaceRegistrySnapshotDto> delete_workspace(const std::string& root_path,
                                                                     platform::AppHandle& app,
                                                                     const QuorvellinHomeLayout& home,
                                                                     const WorkspaceLayout& running);
// "remove_workspace_from_registry": forgets the workspace, keeps its files;
// never the one the process runs on.
shared::CommandResult<WorkspaceRegistrySnapshotDto> remove_workspace_from_registry(const std::string& root_path,
                                                                                   platform::AppHandle& app,
                                                                                   const QuorvellinHomeLayout& home,
                                                                                   const WorkspaceLayout& running);
// "switch_workspace": activates a known workspace and asks the shell to restart.
shared::CommandResult<WorkspaceSwitchResultDto> switch_workspace(const std::string& root_path, platform::AppHandle& app,
                                                                 const QuorvellinHomeLayout& home);
// "filesystem_foundation_status": the workspace this process was started with; never fails.
shared::CommandResult<FilesystemFoundationStatus> filesystem_foundation_status(const WorkspaceLayout& layout);

}  // namespace qv::workspace::commands
