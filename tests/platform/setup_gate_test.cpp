#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/ipc/setup_gate.hpp"

namespace qv::platform {
namespace {

using namespace std::chrono_literals;

TEST(SetupGate, ACallWaitsUntilTheStartUpHasFinishedThenGoesOn) {
  SetupGate gate;
  auto waiting = std::async(std::launch::async, [&gate] { return gate.wait(10s); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  gate.open();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(waiting.get().has_value());
  // Later calls pass at once, and a late failure changes nothing.
  gate.fail(shared::DomainError::infrastructure("too late"));
  EXPECT_TRUE(gate.wait(0ms).has_value());
  EXPECT_TRUE(gate.is_open());
}

TEST(SetupGate, AFailedStartUpAnswersWaitingAndLaterCallsWithItsError) {
  SetupGate gate;
  auto waiting = std::async(std::launch::async, [&gate] { return gate.wait(10s); });
  std::this_thread::sleep_for(20ms);
  const auto failure = shared::DomainError::infrastructure("failed to lock workspace registry");
  gate.fail(failure);
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  auto answered = waiting.get();
  ASSERT_FALSE(answered.has_value());
  EXPECT_EQ(answered.error(), failure);
  gate.open();
  EXPECT_FALSE(gate.is_open());
  EXPECT_EQ(gate.wait(0ms).error(), failure);
}

TEST(SetupGate, AWaitIsBoundedAndSaysSo) {
  SetupGate gate;
  auto answered = gate.wait(30ms);
  ASSERT_FALSE(answered.has_value());
  EXPECT_TRUE(answered.error().is_infrastructure());
  EXPECT_EQ(answered.error().message(), "the program did not finish starting within 30 ms");
}

}  // namespace
}  // namespace qv::platform
