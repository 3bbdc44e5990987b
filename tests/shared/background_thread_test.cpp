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

// A caller waits for the threads it started, never for an older thread that
// is still waiting on something of its own.
TEST(BackgroundThreads, AWaitSinceAMarkIgnoresThreadsStartedBefore) {
  std::promise<void> release_older;
  std::shared_future<void> older_released = release_older.get_future().share();
  spawn_detached("test-older", [older_released] { older_released.wait(); });
  const auto mark = background_thread_mark();
  EXPECT_TRUE(wait_for_background_threads_since(mark, 0ms)) << "nothing was started since the mark";

  std::promise<void> release_newer;
  std::shared_future<void> newer_released = release_newer.get_future().share();
  spawn_detached("test-newer", [newer_released] { newer_released.wait(); });
  EXPECT_FALSE(wait_for_background_threads_since(mark, 0ms));
  release_newer.set_value();
  EXPECT_TRUE(wait_for_background_threads_since(mark, 30s));
  EXPECT_FALSE(wait_for_background_threads(0ms)) << "the older thread still runs";
  release_older.set_value();
  EXPECT_TRUE(wait_for_background_threads(30s));
}

// What a body holds is gone once the wait ends: a waiter may free what those
// captures point to (a scheduler's executor, a database handle's owner).
TEST(BackgroundThreads, AWaitEndsOnlyOnceWhatTheBodyHeldIsDestroyed) {
  ASSERT_TRUE(wait_for_background_threads(10s)) << "a thread of another test is still running";
  std::promise<void> body_returned;
  std::promise<void> may_destroy;
  std::shared_future<void> destroying = may_destroy.get_future().share();
  std::atomic<bool> destroyed = false;
  struct Held {
    Held(std::shared_future<void> until, std::atomic<bool>& flag) : destroying(std::move(until)), destroyed(flag) {}
    ~Held() {
      destroying.wait();
      destroyed = true;
    }
    std::shared_future<void> destroying;
    std::atomic<bool>& destroyed;
  };
  auto held = std::make_shared<Held>(destroying, destroyed);
  spawn_detached("test-held", [held = std::move(held), &body_returned] { body_returned.set_value(); });
  body_returned.get_future().wait();
  // The body has returned; its captures are not destroyed yet.
  EXPECT_FALSE(wait_for_background_threads(200ms));
  may_destroy.set_value();
  EXPECT_TRUE(wait_for_background_threads(30s));
  EXPECT_TRUE(destroyed);
}

}  // namespace
}  // namespace qv::shared
