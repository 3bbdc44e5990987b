#pragma once

#include <chrono>
#include <stop_token>

#include "shared/domain/timestamp.hpp"

namespace qv::shared {

// The program's time as one port: the wall-clock instant that records are
// stamped with, the steady clock that measures spans and deadlines, and two
// waits: a plain sleep and one that something else can end early.
// Code whose timing a test wants to step takes a Clock; the rest reads
// system_clock(). tests/support has a stepped one.
class Clock {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  virtual Timestamp now() const = 0;
  virtual SteadyTime steady_now() const = 0;
  // Returns once the clock has moved on by at least the duration.
  virtual void sleep_for(std::chrono::nanoseconds duration) const = 0;
  // Returns once the steady clock has reached the deadline or a stop of the
  // wake has been requested, whichever comes first (at once when either
  // already holds). The caller reads the clock again to tell which.
  virtual void sleep_until(SteadyTime deadline, std::stop_token wake) const = 0;
};

// The system's clocks and a real sleep: one object for the whole program,
// usable from any thread. The only reader of the wall clock.
const Clock& system_clock();

}  // namespace qv::shared
