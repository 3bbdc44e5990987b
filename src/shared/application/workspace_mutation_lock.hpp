#pragma once

#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "shared/domain/mutex.hpp"
#include "shared/domain/result.hpp"

namespace qv::shared {

// Holding the process-wide workspace mutation lock is the right to change files
// under the workspace root and the workspace registry. The lock is not
// re-entrant: asking for it again on the thread that holds it fails at once
// instead of deadlocking.
class WorkspaceMutationGuard {
 public:
  WorkspaceMutationGuard(WorkspaceMutationGuard&& other) noexcept : lock_(std::move(other.lock_)) {}
  WorkspaceMutationGuard& operator=(WorkspaceMutationGuard&&) = delete;
  ~WorkspaceMutationGuard();

 private:
  friend Result<WorkspaceMutationGuard> workspace_mutation_lock();
  explicit WorkspaceMutationGuard(std::unique_lock<Mutex> lock) : lock_(std::move(lock)) {}
  std::unique_lock<Mutex> lock_;
};

Result<WorkspaceMutationGuard> workspace_mutation_lock();

// True when the calling thread holds the workspace mutation lock.
bool workspace_mutation_lock_held_by_current_thread();

// For writers that callers may run inside their own hold of the lock (a merge
// takes it before its database transaction and then saves a page): the lock
// when the calling thread does not hold it yet, nothing when it already does.
Result<std::optional<WorkspaceMutationGuard>> workspace_mutation_lock_unless_held();

// Runs the operation while holding the lock; the operation's result passes through unchanged.
template <class F>
auto with_workspace_mutation_lock(F&& operation) -> std::invoke_result_t<F> {
  auto guard = workspace_mutation_lock();
  if (!guard) return std::unexpected(std::move(guard).error());
  return std::forward<F>(operation)();
}

}  // namespace qv::shared
