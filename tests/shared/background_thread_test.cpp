#include "shared/infrastructure/background_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

namespace qv::shared {
namespace {

using namespace std::chrono_literals;

// Waiting for the counted threads asks none of them to stop: the wait ends
// when the last one ends by itself, and a thread begun later is waited for too.
TEST(BackgroundThreads, AWaitEndsWhenTheLastThreadEndsWithoutAskingItToStop) {
  ASSERT_TRUE(wait_for_background_threads(10s)) << "a thread of another test is still running";
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished = false;
  spawn_detached("test-waited", [released, &finished] {
    released.wait();
    finished = true;
  });
  EXPECT_FALSE(wait_for_background_threads(0ms));
  EXPECT_FALSE(background_stop_token().stop_requested());

  auto waiting = std::async(std::launch::async, [] { return wait_for_background_threads(30s); });
  release.set_value();
  EXPECT_TRUE(waiting.get());
  EXPECT_TRUE(finished);
  EXPECT_FALSE(background_stop_token().stop_requested());
}

}  // namespace
}  // namespace qv::shared
