#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>
#include <vector>

#include "shared/domain/clock.hpp"

namespace qv::test {

// A clock that moves only when told: advance() moves both of its clocks, and
// every sleep_for is recorded and moves them by its duration at once, so code
// that waits runs without waiting. A sleep_until is a wait that something else
// ends, so its end is the test's to choose: it is recorded (as the span to its
// deadline) and lasts until advance() reaches the deadline or its wake is
// requested. Usable from several threads.
class SteppedClock : public shared::Clock {
 public:
  explicit SteppedClock(shared::Timestamp start = shared::Timestamp::from_unix_seconds(1'700'000'000)) : now_(start) {}

  shared::Timestamp now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  SteadyTime steady_now() const override {
    std::lock_guard lock(mutex_);
    return steady_;
  }
  void sleep_for(std::chrono::nanoseconds duration) const override {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(duration);
    now_ = now_ + duration;
    steady_ += duration;
  }
  void sleep_until(SteadyTime deadline, std::stop_token wake) const override {
    std::unique_lock lock(mutex_);
    sleeps_.push_back(deadline - steady_);
    ++sleeping_;
    changed_.notify_all();
    changed_.wait(lock, wake, [&] { return steady_ >= deadline; });
    --sleeping_;
    changed_.notify_all();
  }

  void advance(std::chrono::nanoseconds duration) {
    std::lock_guard lock(mutex_);
    now_ = now_ + duration;
    steady_ += duration;
    changed_.notify_all();
  }
  // Waits until exactly `count` threads are in sleep_until, or the limit (a
  // safety net) passed; true when they are.
  bool wait_for_sleepers(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(60)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return sleeping_ == count; });
  }
  // Sets the wall clock alone, as a user who changes the system time does.
  void set_now(shared::Timestamp now) {
    std::lock_guard lock(mutex_);
    now_ = now;
  }
  std::vector<std::chrono::nanoseconds> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  mutable shared::Timestamp now_;
  mutable SteadyTime steady_{};
  mutable std::vector<std::chrono::nanoseconds> sleeps_;
  mutable std::size_t sleeping_ = 0;
  mutable std::condition_variable_any changed_;
};

}  // namespace qv::test
