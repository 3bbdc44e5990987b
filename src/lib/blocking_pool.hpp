#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>

#include "shared/domain/mutex.hpp"

namespace qv::lib {

// A small pool of worker threads for the long-running asynchronous commands.
// Workers are started on demand up to a limit and end after staying idle for a
// while; work beyond the limit waits in order. The process never waits for the
// pool at exit: its workers are detached, so a query that is still streaming
// does not hold up the end of the program.
class BlockingPool {
 public:
  struct Options {
    std::size_t max_workers = 8;
    std::chrono::milliseconds idle_timeout{10'000};
    // Workers lower their own priority when they start (see
    // shared::lower_this_thread_priority), for work nobody waits for in a hurry.
    bool yields_processor = false;
  };

  explicit BlockingPool(Options options);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Waits for queued work to finish and for every worker to end, so no worker
  // ever touches a destroyed pool.
  ~BlockingPool();

  // The one pool of the process. It is created on first use and never destroyed,
  // since detached workers may still run while static objects are torn down.
  static BlockingPool& shared();
  // The pool for the reads of the whole workspace that the window never waits
  // on (every note file read for its front matter): two workers of lower
  // priority, which on a machine of few cores leave the processor to the window
  // while it fills. Created on first use and never destroyed, as above.
  static BlockingPool& background();

  // Queues the task and returns at once. An exception escaping the task is
  // printed as one line on standard error; the worker goes on.
  void submit(std::function<void()> task);

  // How many workers exist right now (busy or idle); for tests and diagnostics.
  std::size_t worker_count() const;

 private:
  void worker_loop();

  const Options options_;
  mutable shared::Mutex mutex_;
  shared::ConditionVariable work_available_;
  shared::ConditionVariable workers_gone_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mutex_);
  std::size_t workers_ GUARDED_BY(mutex_) = 0;
  std::size_t idle_workers_ GUARDED_BY(mutex_) = 0;
};

}  // namespace qv::lib
