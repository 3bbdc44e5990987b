#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "lib/blocking_pool.hpp"
#include "shared/infrastructure/background_thread.hpp"
#include "support/collected_diagnostics.hpp"
#include "support/wait_until.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

// Two parties that each wait until both have arrived. (GCC 12's std::latch can
// miss a wake-up on a 64-bit counter, so the test builds its own on a mutex.)
class Rendezvous {
 public:
  void arrive_and_wait() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return arrived_ >= 2; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
};

TEST(BlockingPool, RunsTasksSideBySideUpToItsLimitAndQueuesTheRest) {
  lib::BlockingPool pool({.max_workers = 2, .idle_timeout = 50ms});
  // Both tasks wait for each other: they finish only if they run at once.
  Rendezvous both_running;
  std::promise<void> first_done;
  std::promise<void> second_done;
  pool.submit([&] {
    both_running.arrive_and_wait();
    first_done.set_value();
  });
  pool.submit([&] {
    both_running.arrive_and_wait();
    second_done.set_value();
  });
  std::promise<void> third_done;
  pool.submit([&] { third_done.set_value(); });
  first_done.get_future().get();
  second_done.get_future().get();
  third_done.get_future().get();
  EXPECT_LE(pool.worker_count(), 2u);
}

// Hang guards only: a task that never ran fails the test instead of stalling it.
constexpr auto kPatience = 10s;

TEST(BlockingPool, ATaskThatThrowsIsReportedOnOneLineAndTheSameWorkerGoesOn) {
  lib::BlockingPool pool({.max_workers = 1, .idle_timeout = 5s});
  test::CollectedDiagnostics diagnostics;
  pool.submit([] { throw std::runtime_error("boom"); });
  std::promise<std::thread::id> ran_on;
  pool.submit([&] { ran_on.set_value(std::this_thread::get_id()); });
  auto after = ran_on.get_future();
  const bool ran = after.wait_for(kPatience) == std::future_status::ready;
  const auto printed = diagnostics.take();
  ASSERT_TRUE(ran) << "the task after the throwing one never ran";
  EXPECT_EQ(printed, "[blocking-pool] unexpected failure: boom\n");
  EXPECT_NE(after.get(), std::this_thread::get_id());
  EXPECT_EQ(pool.worker_count(), 1u);
}

TEST(BlockingPool, IdleWorkersEndAndLaterWorkStartsAFreshOne) {
  lib::BlockingPool pool({.max_workers = 3, .idle_timeout = 10ms});
  std::promise<void> done;
  pool.submit([&] { done.set_value(); });
  ASSERT_EQ(done.get_future().wait_for(kPatience), std::future_status::ready);
  ASSERT_TRUE(wait_until([&] { return pool.worker_count() == 0; }, kPatience)) << "an idle worker outlived its timeout";

  std::promise<void> again;
  pool.submit([&] { again.set_value(); });
  EXPECT_EQ(again.get_future().wait_for(kPatience), std::future_status::ready);
}

// A pool for work nobody waits on runs it below the program's priority; the
// ordinary pool, and the thread that submitted, keep theirs.
TEST(BlockingPool, AYieldingPoolRunsItsWorkBelowTheProgramsPriority) {
  const auto nice_of_this_thread = [] {
    errno = 0;
    return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  };
  const int own = nice_of_this_thread();
  for (const bool yields : {true, false}) {
    lib::BlockingPool pool({.max_workers = 1, .idle_timeout = 10ms, .yields_processor = yields});
    std::promise<int> seen;
    pool.submit([&] { seen.set_value(nice_of_this_thread()); });
    auto future = seen.get_future();
    ASSERT_EQ(future.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(future.get(), yields ? std::min(own + shared::kBackgroundNiceness, 19) : own) << yields;
  }
  EXPECT_EQ(nice_of_this_thread(), own);
}

}  // namespace
}  // namespace qv::test
