#pragma once

// Git sync over this area's adapters: the workspace's git repository, the
// SQLite copy of its database and the status file, put together for one
// workspace root from the way git is started and the file writer.

#include <filesystem>
#include <memory>
#include <string_view>

#include "shared/domain/result.hpp"
#include "sync/application/git_sync.hpp"
#include "sync/infrastructure/git_command_repository.hpp"
#include "workspace/domain/atomic_writer.hpp"

namespace qv::sync {

// One run on the work tree, with the copy of the workspace's database beside it.
shared::Result<GitSyncRunOutcome> run_git_sync(const GitWorkTree& tree, const GitSyncSection& settings,
                                               std::string_view remote_url);

struct GitSyncPorts {
  std::shared_ptr<const GitSyncSettingsSource> settings;
  GitCommandPreparer prepare_git;
  // Writes the status file.
  std::shared_ptr<const workspace::AtomicWriter> writer;
  // The time of the status and of the idle delay; the system clock when null.
  std::shared_ptr<const shared::Clock> clock;
};

// The runtime state of the workspace at the root, over git, the database copy and the status file.
GitSyncRuntimeState git_sync_runtime_state(std::filesystem::path workspace_root, GitSyncPorts ports);

}  // namespace qv::sync
