#include "shared/domain/clock.hpp"

#include <thread>

namespace qv::shared {

namespace {

class SystemClock final : public Clock {
 public:
  Timestamp now() const override { return Timestamp::now(); }
  SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds duration) const override { std::this_thread::sleep_for(duration); }
};

}  // namespace

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace qv::shared
