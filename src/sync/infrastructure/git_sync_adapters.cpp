/*
 * Builds the git, SQLite snapshot and status file adapters for one workspace root and hands them
 * to the sync code, either for a single run or as the ports of a long-lived runtime state.
 */
#include "sync/infrastructure/git_sync_adapters.hpp"

#include <utility>

#include "sync/infrastructure/git_sync_status_file.hpp"
#include "sync/infrastructure/sqlite_database_snapshot.hpp"
#include "workspace/domain/workspace_layout.hpp"

namespace qv::sync {

shared::Result<GitSyncRunOutcome> run_git_sync(const GitWorkTree& tree, const GitSyncSection& settings,
                                               std::string_view remote_url) {
  return run_git_sync(GitCommandRepository(tree), SqliteDatabaseSnapshot(git_sync_workspace_layout(tree.root)),
                      settings, remote_url);
}

GitSyncRuntimeState git_sync_runtime_state(std::filesystem::path workspace_root, GitSyncPorts ports) {
  const auto layout = git_sync_workspace_layout(workspace_root);
  GitSyncRuntimePorts runtime;
  runtime.settings = std::move(ports.settings);
  runtime.status = std::make_shared<GitSyncStatusFile>(layout, std::move(ports.writer));
  // The root is copied here, not moved, because the return statement still needs it.
  runtime.repository =
      std::make_shared<GitCommandRepository>(GitWorkTree{workspace_root, std::move(ports.prepare_git)});
  runtime.database = std::make_shared<SqliteDatabaseSnapshot>(layout);
  runtime.clock = std::move(ports.clock);
  // Moving the root is left to this last step, after each adapter has been built from it.
  return GitSyncRuntimeState(std::move(workspace_root), std::move(runtime));
}

}  // namespace qv::sync
