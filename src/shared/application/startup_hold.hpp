#pragma once

#include <chrono>

#include "shared/domain/mutex.hpp"

namespace qv::shared {

// Where start-up work that nobody waits for (the comparison of every file with
// the rows, a missed dream run) waits until the window's first screen is
// drawn, so that it does not take the processor and the disk from that screen.
// A window that never says so holds the work back no longer than the bound,
// counted from the hold's making.
class StartupHold {
 public:
  explicit StartupHold(std::chrono::milliseconds bound);

  // The first screen is drawn, or the program is stopping: every waiter goes
  // on. Later calls change nothing.
  void release();
  // Returns once released or once the bound has passed.
  void wait() const;
  // Waits at most the slice; true once released or once the bound has passed.
  bool wait_for(std::chrono::milliseconds slice) const;
  // How many threads wait here now.
  int waiters() const;

 private:
  const std::chrono::steady_clock::time_point deadline_;
  mutable Mutex mutex_;
  mutable ConditionVariable released_changed_;
  bool released_ GUARDED_BY(mutex_) = false;
  mutable int waiters_ GUARDED_BY(mutex_) = 0;
};

}  // namespace qv::shared
