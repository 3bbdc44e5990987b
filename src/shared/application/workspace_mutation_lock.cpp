#include "shared/application/workspace_mutation_lock.hpp"

#include <atomic>
#include <thread>

namespace qv::shared {

namespace {

// Guards no data of the program: files under the workspace root and the
// registry. A guard holds it beyond one scope, where the analysis does not follow.
Mutex& lock_mutex() {
  static Mutex mutex;
  return mutex;
}

std::atomic<std::thread::id>& owner() {
  static std::atomic<std::thread::id> id{};
  return id;
}

}  // namespace

WorkspaceMutationGuard::~WorkspaceMutationGuard() {
  if (lock_.owns_lock()) owner().store(std::thread::id{});
}

Result<WorkspaceMutationGuard> workspace_mutation_lock() {
  if (owner().load() == std::this_thread::get_id()) {
    return std::unexpected(
        DomainError::infrastructure("failed to acquire workspace mutation lock: already held by this thread"));
  }
  std::unique_lock<Mutex> lock(lock_mutex());
  owner().store(std::this_thread::get_id());
  return WorkspaceMutationGuard(std::move(lock));
}

Result<std::optional<WorkspaceMutationGuard>> workspace_mutation_lock_unless_held() {
  if (workspace_mutation_lock_held_by_current_thread()) return std::optional<WorkspaceMutationGuard>();
  auto guard = QV_TRY(workspace_mutation_lock());
  return std::optional<WorkspaceMutationGuard>(std::move(guard));
}

bool workspace_mutation_lock_held_by_current_thread() {
  return owner().load() == std::this_thread::get_id();
}

}  // namespace qv::shared
