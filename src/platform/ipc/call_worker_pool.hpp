#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "shared/domain/mutex.hpp"

namespace qv::platform {

// The threads on which the shell runs command handlers, so that no handler
// ever blocks the window's main loop. Jobs start in the order posted; each
// runs guarded, so an escaping exception is printed and the worker goes on.
class CallWorkerPool {
 public:
  explicit CallWorkerPool(std::size_t workers);
  ~CallWorkerPool();
  CallWorkerPool(const CallWorkerPool&) = delete;
  CallWorkerPool& operator=(const CallWorkerPool&) = delete;

  void post(std::function<void()> job);

 private:
  void work();

  shared::Mutex mutex_;
  shared::ConditionVariable ready_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::vector<std::thread> threads_;
};

}  // namespace qv::platform
