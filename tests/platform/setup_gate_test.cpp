/*
 * Exercises a gate that holds calls back while start-up runs: a waiter on a second thread stays
 * blocked until the gate is opened or failed, and a wait that reaches its limit ends with an error
 * of its own. Opening and failing both wake the waiter.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "platform/ipc/setup_gate.hpp"

namespace qv::platform {
namespace {

using namespace std::chrono_literals;

TEST(SetupGate, ACallWaitsUntilTheStartUpHasFinishedThenGoesOn) {
  SetupGate gate;
  auto waiting = std::async(std::launch::async, [&gate] { return gate.wait(10s); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  gate.open();
  // The gate's own limit is 10 s, so an answer within 5 s shows that open woke the waiter and not
  // that its time ran out.
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(waiting.get().has_value());
  // Later calls pass at once.
  EXPECT_TRUE(gate.wait(0ms).has_value());
  EXPECT_TRUE(gate.is_open());
}

TEST(SetupGate, AFailedStartUpAnswersEveryCallWithItsErrorAndNeverOpens) {
  SetupGate gate;
  auto waiting = std::async(std::launch::async, [&gate] { return gate.wait(10s); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  EXPECT_FALSE(gate.failure().has_value());
  const auto error = shared::DomainError::infrastructure("workspace '/w' is read-only and cannot be opened");
  gate.fail(error);
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), std::unexpected(error));
  EXPECT_EQ(gate.wait(10s), std::unexpected(error));
  EXPECT_EQ(gate.failure(), error);
  EXPECT_FALSE(gate.is_open());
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
