#pragma once

// The IPC commands of git sync: the status the interface polls and the two
// requests it sends, on demand and after saves. None waits for a run.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "shared/commands/command_result.hpp"
#include "sync/application/git_sync.hpp"

namespace qv::sync::commands {

// The reply of "git_sync_status": the status snapshot field for field, with
// the keys of the status file in the same order.
struct GitSyncStatusDto {
  bool enabled = false;
  bool running = false;
  bool pending = false;
  std::optional<std::string> remote_url;
  std::string branch;
  std::optional<std::string> last_success_at;
  std::optional<std::string> last_attempt_at;
  std::optional<std::string> last_error;
  std::optional<GitSyncTrigger> last_trigger;
  std::optional<std::string> last_commit_hash;

  static GitSyncStatusDto from_snapshot(GitSyncStatusSnapshot snapshot);
  friend bool operator==(const GitSyncStatusDto&, const GitSyncStatusDto&) = default;
};

void to_json(nlohmann::json& json, const GitSyncStatusDto& status);
void to_json(nlohmann::ordered_json& json, const GitSyncStatusDto& status);

shared::CommandResult<GitSyncStatusDto> git_sync_status(const GitSyncRuntimeState& state);
shared::CommandResult<void> trigger_git_sync_manual(const GitSyncRuntimeState& state);
shared::CommandResult<void> trigger_git_sync_after_save(const GitSyncRuntimeState& state);

}  // namespace qv::sync::commands
