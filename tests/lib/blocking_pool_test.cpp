#include <gtest/gtest.h>

#include <future>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "lib/blocking_pool.hpp"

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

TEST(BlockingPool, ATaskThatThrowsDoesNotStopTheWorker) {
  lib::BlockingPool pool({.max_workers = 1, .idle_timeout = 50ms});
  pool.submit([] { throw std::runtime_error("boom"); });
  std::promise<void> done;
  pool.submit([&] { done.set_value(); });
  done.get_future().get();
}

TEST(BlockingPool, IdleWorkersEnd) {
  lib::BlockingPool pool({.max_workers = 3, .idle_timeout = 10ms});
  std::promise<void> done;
  pool.submit([&] { done.set_value(); });
  done.get_future().get();
  while (pool.worker_count() != 0) std::this_thread::sleep_for(5ms);
  SUCCEED();
}

}  // namespace
}  // namespace qv::test
