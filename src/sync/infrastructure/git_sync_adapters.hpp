#pragma once

// Git sync over this area's adapters: the workspace's git repository, the
// SQLite copy of its database and the status file, put together for one
// workspace root from the way git is started and the file writer.

#include <chrono>
#include <filesystem>
#include <functional>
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
  // When set, waits out the idle delay of a save trigger in place of the
  // clock (tests); a save during the wait makes the timer wait again.
  std::function<void(std::chrono::minutes)> wait_idle_delay;
};

// The runtime state of the workspace at the root, over git, the database copy and the status file.
GitSyncRuntimeState git_sync_runtime_state(std::filesystem::path workspace_root, GitSyncPorts ports);

}  // namespace qv::sync
