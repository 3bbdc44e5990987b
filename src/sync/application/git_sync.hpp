#pragma once

// Git sync: the workspace committed, with a copy of its database, and pushed
// to the user's remote. One shared runtime state takes the requests (after a
// dream run, after saves once an idle delay passed, or on demand), one
// background worker performs the runs one after another, and the status is
// kept by its store for the next start and the interface. Git, the database
// copy and the status file are behind the ports of sync/domain; their
// adapters are in sync/infrastructure.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shared/domain/clock.hpp"
#include "shared/domain/result.hpp"
#include "sync/domain/git_sync_port.hpp"
#include "sync/domain/git_sync_status.hpp"

namespace qv::sync {

// ---- One sync run ----

// Snapshot, repository, a branch not behind its upstream, staging (of the
// paths that exist) and a commit when something is staged, all under the
// workspace mutation lock; then the push, without it, when there is something to push.
shared::Result<GitSyncRunOutcome> run_git_sync(const GitSyncRepository& repository,
                                               const GitSyncDatabaseSnapshot& database, const GitSyncSection& settings,
                                               std::string_view remote_url);

// ---- The runtime state ----

struct GitSyncRuntimePorts {
  std::shared_ptr<const GitSyncSettingsSource> settings;
  std::shared_ptr<const GitSyncStatusStore> status;
  std::shared_ptr<const GitSyncRepository> repository;
  std::shared_ptr<const GitSyncDatabaseSnapshot> database;
  // The time of the status and of the idle delay of a save trigger; the
  // system clock when null. Shared, since the timer's thread may outlive the caller.
  std::shared_ptr<const shared::Clock> clock;
};

// A handle cloned freely; every copy shares one state. No operation waits for
// a run: a trigger records the request, starts a thread when needed and returns.
class GitSyncRuntimeState {
 public:
  // Takes the history of the status store when it reads; otherwise starts empty.
  GitSyncRuntimeState(std::filesystem::path workspace_root, GitSyncRuntimePorts ports);

  shared::Result<void> trigger(GitSyncTrigger trigger) const;
  shared::Result<GitSyncStatusSnapshot> snapshot() const;
  // Marks a save-idle run as pending and moves the one idle timer to one
  // delay from now, starting its thread when none runs.
  void schedule_save_idle(std::uint32_t idle_delay_minutes) const;
  // Starts the worker for the trigger, or leaves the trigger pending for the running one.
  shared::Result<void> enqueue_now(GitSyncTrigger trigger) const;
  // Ends the idle timer's wait without starting a run, as the process's exit
  // does; later saves no longer start one. A run in progress goes on.
  void stop_idle_timer() const;

  const std::filesystem::path& workspace_root() const noexcept { return workspace_root_; }

 private:
  struct Shared;
  static void run_worker(GitSyncRuntimeState state, GitSyncTrigger first);
  shared::Result<void> persist_current_status() const;
  void run_idle_timer() const;

  std::filesystem::path workspace_root_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace qv::sync
