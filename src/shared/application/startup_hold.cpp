/*
 * Lets threads wait for a release or for a deadline fixed at construction, whichever comes first,
 * with the flag and the waiter count guarded by one mutex.
 */
#include "shared/application/startup_hold.hpp"

#include <algorithm>

namespace qv::shared {

StartupHold::StartupHold(std::chrono::milliseconds bound) : deadline_(std::chrono::steady_clock::now() + bound) {}

void StartupHold::release() {
  {
    const MutexLock lock(mutex_);
    released_ = true;
  }
  released_changed_.notify_all();
}

void StartupHold::wait() const {
  MutexLock lock(mutex_);
  ++waiters_;
  released_changed_.wait_until(lock, deadline_, [this]() REQUIRES(mutex_) { return released_; });
  --waiters_;
}

bool StartupHold::wait_for(std::chrono::milliseconds slice) const {
  MutexLock lock(mutex_);
  ++waiters_;
  // The slice is cut off at the deadline: with 200 ms left, a slice of 500 ms ends after 200 ms.
  const auto until = std::min(deadline_, std::chrono::steady_clock::now() + slice);
  released_changed_.wait_until(lock, until, [this]() REQUIRES(mutex_) { return released_; });
  --waiters_;
  return released_ || std::chrono::steady_clock::now() >= deadline_;
}

int StartupHold::waiters() const {
  const MutexLock lock(mutex_);
  return waiters_;
}

}  // namespace qv::shared
