/*
 * Blocks callers on a condition variable until an outcome is recorded under the mutex or their
 * time bound runs out.
 */
#include "platform/ipc/setup_gate.hpp"

#include <fmt/format.h>

namespace qv::platform {

void SetupGate::open() {
  {
    shared::MutexLock lock(mutex_);
    open_ = true;
  }
  settled_.notify_all();
}

void SetupGate::fail(shared::DomainError error) {
  {
    shared::MutexLock lock(mutex_);
    // A gate that is already open cannot fail: the late error is dropped and nobody is woken.
    if (open_) return;
    failure_ = std::move(error);
  }
  settled_.notify_all();
}

shared::Result<void> SetupGate::wait(std::chrono::milliseconds bound) const {
  shared::MutexLock lock(mutex_);
  if (!settled_.wait_for(lock, bound, [this]() REQUIRES(mutex_) { return open_ || failure_.has_value(); })) {
    return std::unexpected(shared::DomainError::infrastructure(
        fmt::format("the program did not finish starting within {} ms", bound.count())));
  }
  // Tested before success is returned, so a recorded failure wins even over a later open().
  if (failure_) return std::unexpected(*failure_);
  return {};
}

bool SetupGate::is_open() const {
  shared::MutexLock lock(mutex_);
  return open_;
}

std::optional<shared::DomainError> SetupGate::failure() const {
  shared::MutexLock lock(mutex_);
  return failure_;
}

}  // namespace qv::platform
