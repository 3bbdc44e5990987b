#pragma once

// The change watcher as the reconciler sees it: a running watcher behind an
// interface, whose batches wait in an unbounded channel until the reconciler
// takes them from the inbox.

#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "shared/application/unbounded_channel.hpp"
#include "shared/domain/mutex.hpp"
#include "shared/domain/result.hpp"
#include "workspace/domain/workspace_file_change.hpp"

namespace qv::sync {

using WorkspaceChangeBatchChannel = shared::UnboundedChannel<workspace::DebouncedWorkspaceChanges>;

// A watcher that sends its batches into a channel's sending end while it
// lives. Destroying it stops the watcher and ends its threads; the channel
// then closes once nothing else holds its sending end.
class RunningWorkspaceWatcher {
 public:
  virtual ~RunningWorkspaceWatcher() = default;
};

// Keeps the running watcher; registered with the shell so that it lives as
// long as the process. Destroying it, or stop, ends the watcher and joins its
// threads; the inbox then reports the disconnection.
class WorkspaceChangeWatcherState {
 public:
  explicit WorkspaceChangeWatcherState(std::unique_ptr<RunningWorkspaceWatcher> runtime)
      : shared_(std::make_unique<Shared>(std::move(runtime))) {}

  void stop() const;

 private:
  struct Shared {
    explicit Shared(std::unique_ptr<RunningWorkspaceWatcher> r) : runtime(std::move(r)) {}
    shared::Mutex mutex;
    std::unique_ptr<RunningWorkspaceWatcher> runtime GUARDED_BY(mutex);
  };
  std::unique_ptr<Shared> shared_;
};

// The receiving end of the watcher's batches; only the reconciler reads it.
class WorkspaceChangeInbox {
 public:
  explicit WorkspaceChangeInbox(WorkspaceChangeBatchChannel::Receiver receiver)
      : shared_(std::make_unique<Shared>(std::move(receiver))) {}

  // A batch, or none when the time passed without one. Infrastructure
  // "workspace change watcher disconnected" once the watcher is gone.
  shared::Result<std::optional<workspace::DebouncedWorkspaceChanges>> recv_timeout(
      std::chrono::milliseconds timeout) const;
  // Every batch already waiting, in channel order; the same error when the
  // watcher is gone (the batches taken are then dropped).
  shared::Result<std::vector<workspace::DebouncedWorkspaceChanges>> drain_pending() const;

 private:
  struct Shared {
    explicit Shared(WorkspaceChangeBatchChannel::Receiver r) : receiver(std::move(r)) {}
    shared::Mutex mutex;
    WorkspaceChangeBatchChannel::Receiver receiver GUARDED_BY(mutex);
  };
  std::unique_ptr<Shared> shared_;
};

struct StartedWorkspaceChangeWatcher {
  WorkspaceChangeWatcherState state;
  WorkspaceChangeInbox inbox;
};

}  // namespace qv::sync
