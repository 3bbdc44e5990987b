/*
 * Hands the watcher's batches to the reconciler and ends the watcher on request. Both reads take
 * from one receiver under the inbox's mutex, while stop uses the watcher state's own mutex and so
 * does not contend for the one a waiting read holds. A closed channel becomes the same error in
 * both reads.
 */
#include "sync/application/workspace_change_inbox.hpp"

namespace qv::sync {

using shared::DomainError;
using shared::Result;

namespace {

DomainError watcher_disconnected() {
  return DomainError::infrastructure("workspace change watcher disconnected");
}

}  // namespace

Result<std::optional<workspace::DebouncedWorkspaceChanges>> WorkspaceChangeInbox::recv_timeout(
    std::chrono::milliseconds timeout) const {
  // Held for the whole wait, so a concurrent drain_pending can block for up to the timeout.
  const shared::MutexLock lock(shared_->mutex);
  workspace::DebouncedWorkspaceChanges batch;
  switch (shared_->receiver.receive_for(timeout, batch)) {
    case WorkspaceChangeBatchChannel::Wait::Value:
      return std::optional<workspace::DebouncedWorkspaceChanges>(std::move(batch));
    case WorkspaceChangeBatchChannel::Wait::TimedOut:
      return std::optional<workspace::DebouncedWorkspaceChanges>();
    case WorkspaceChangeBatchChannel::Wait::Closed:
      break;
  }
  return std::unexpected(watcher_disconnected());
}

Result<std::vector<workspace::DebouncedWorkspaceChanges>> WorkspaceChangeInbox::drain_pending() const {
  const shared::MutexLock lock(shared_->mutex);
  std::vector<workspace::DebouncedWorkspaceChanges> batches;
  for (;;) {
    workspace::DebouncedWorkspaceChanges batch;
    switch (shared_->receiver.try_receive(batch)) {
      case WorkspaceChangeBatchChannel::Wait::Value:
        batches.push_back(std::move(batch));
        continue;
      // Nothing is left in the channel, which is the normal end of the loop.
      case WorkspaceChangeBatchChannel::Wait::TimedOut:
        return batches;
      case WorkspaceChangeBatchChannel::Wait::Closed:
        return std::unexpected(watcher_disconnected());
    }
  }
}

void WorkspaceChangeWatcherState::stop() const {
  // Null only after a move. A repeated stop does nothing, as reset then finds no watcher.
  if (!shared_) return;
  const shared::MutexLock lock(shared_->mutex);
  shared_->runtime.reset();
}

}  // namespace qv::sync
