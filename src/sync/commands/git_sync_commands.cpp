/*
 * Answers the git sync commands by passing them to the runtime state and turning domain errors
 * into command errors. A status goes from snapshot to DTO for the reply and back to a snapshot
 * when it is written as JSON, so that one writer, git_sync_status_json, settles the keys.
 */
#include "sync/commands/git_sync_commands.hpp"

#include "sync/infrastructure/git_sync_status_file.hpp"

namespace qv::sync::commands {

namespace {

// The values are positional and follow GitSyncStatusSnapshot, which starts with the branch, not
// the DTO. Five neighbours are optional strings, so swapping two of them would still compile.
GitSyncStatusSnapshot as_snapshot(const GitSyncStatusDto& status) {
  return GitSyncStatusSnapshot{
      status.branch,           status.remote_url, status.last_success_at, status.last_attempt_at, status.last_error,
      status.last_commit_hash, status.enabled,    status.running,         status.pending,         status.last_trigger};
}

shared::CommandResult<void> answer(const shared::Result<void>& result) {
  if (!result) return shared::command_error(result.error());
  return {};
}

}  // namespace

GitSyncStatusDto GitSyncStatusDto::from_snapshot(GitSyncStatusSnapshot snapshot) {
  return GitSyncStatusDto{snapshot.enabled,
                          snapshot.running,
                          snapshot.pending,
                          std::move(snapshot.remote_url),
                          std::move(snapshot.branch),
                          std::move(snapshot.last_success_at),
                          std::move(snapshot.last_attempt_at),
                          std::move(snapshot.last_error),
                          snapshot.last_trigger,
                          std::move(snapshot.last_commit_hash)};
}

// The reply has the status file's keys and order, sent compact.
void to_json(nlohmann::ordered_json& json, const GitSyncStatusDto& status) {
  json = git_sync_status_json(as_snapshot(status));
}
void to_json(nlohmann::json& json, const GitSyncStatusDto& status) {
  // A plain nlohmann::json sorts its keys, so the writer's order survives only in the ordered
  // overload above.
  json = nlohmann::json(git_sync_status_json(as_snapshot(status)));
}

shared::CommandResult<GitSyncStatusDto> git_sync_status(const GitSyncRuntimeState& state) {
  auto snapshot = state.snapshot();
  if (!snapshot) return shared::command_error(snapshot.error());
  return GitSyncStatusDto::from_snapshot(std::move(*snapshot));
}

shared::CommandResult<void> trigger_git_sync_manual(const GitSyncRuntimeState& state) {
  return answer(state.trigger(GitSyncTrigger::Manual));
}

shared::CommandResult<void> trigger_git_sync_after_save(const GitSyncRuntimeState& state) {
  return answer(state.trigger(GitSyncTrigger::SaveIdle));
}

}  // namespace qv::sync::commands
