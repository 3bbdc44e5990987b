#pragma once

#include <chrono>

#include "shared/domain/timestamp.hpp"

namespace qv::shared {

// The program's time as one port: the wall-clock instant that records are
// stamped with, the steady clock that measures spans and deadlines, and a wait.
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
};

// The system's clocks and a real sleep: one object for the whole program,
// usable from any thread. The only reader of the wall clock.
const Clock& system_clock();

}  // namespace qv::shared
