#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>

#include "shared/domain/clock.hpp"

namespace qv::shared {
namespace {

using namespace std::chrono_literals;

// A wait that does not end as it should hangs for an hour, which the test's
// time limit reports.
TEST(SystemClock, ASleepUntilADeadlineEndsAtTheDeadlineOrAtAWakeWhicheverComesFirst) {
  const auto& clock = system_clock();
  const std::stop_source never;
  const auto deadline = clock.steady_now() + 20ms;
  clock.sleep_until(deadline, never.get_token());
  EXPECT_GE(clock.steady_now(), deadline) << "not before the deadline";

  std::stop_source already;
  already.request_stop();
  clock.sleep_until(clock.steady_now() + 1h, already.get_token());

  std::stop_source later;
  const std::jthread waker([&later] { later.request_stop(); });
  clock.sleep_until(clock.steady_now() + 1h, later.get_token());
}

}  // namespace
}  // namespace qv::shared
