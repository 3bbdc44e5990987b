#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "shared/domain/clock.hpp"

namespace qv::test {

// A clock that moves only when told: advance() moves both of its clocks, and
// every sleep_for is recorded and moves them by its duration at once, so code
// that waits runs without waiting. Usable from several threads.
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

  void advance(std::chrono::nanoseconds duration) {
    std::lock_guard lock(mutex_);
    now_ = now_ + duration;
    steady_ += duration;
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
};

}  // namespace qv::test
