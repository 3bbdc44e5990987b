#include "shared/domain/clock.hpp"

#include <thread>

#include "shared/domain/mutex.hpp"

namespace qv::shared {

namespace {

class SystemClock final : public Clock {
 public:
  Timestamp now() const override { return Timestamp::now(); }
  SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds duration) const override { std::this_thread::sleep_for(duration); }
  void sleep_until(SteadyTime deadline, std::stop_token wake) const override {
    Mutex mutex;
    ConditionVariable woken;
    // Made before the lock is taken: a wake already requested runs the
    // callback here and now, and it takes the lock itself. Taking the lock
    // before notifying means a stop can never fall between the waiter's test
    // and its wait.
    const std::stop_callback notify(wake, [&] {
      const MutexLock lock(mutex);
      woken.notify_all();
    });
    MutexLock lock(mutex);
    woken.wait_until(lock, deadline, [&] { return wake.stop_requested(); });
  }
};

}  // namespace

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace qv::shared
