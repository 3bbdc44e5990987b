/*
 * Runs posted jobs on a fixed set of threads that share one mutex-guarded queue, which the
 * destructor lets them drain before it joins them.
 */
#include "platform/ipc/call_worker_pool.hpp"

#include "shared/infrastructure/background_thread.hpp"

namespace qv::platform {

CallWorkerPool::CallWorkerPool(std::size_t workers) {
  if (workers == 0) workers = 1;
  threads_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    threads_.push_back(shared::spawn_joinable("ipc-worker", [this] { work(); }));
  }
}

CallWorkerPool::~CallWorkerPool() {
  {
    shared::MutexLock lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void CallWorkerPool::post(std::function<void()> job) {
  {
    shared::MutexLock lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  ready_.notify_one();
}

void CallWorkerPool::work() {
  for (;;) {
    std::function<void()> job;
    {
      shared::MutexLock lock(mutex_);
      ready_.wait(lock, [this]() REQUIRES(mutex_) { return stopping_ || !jobs_.empty(); });
      // An empty queue gets past the wait only when stopping, so jobs still queued at the stop are
      // run, not dropped.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // The lock is already released, so a long job holds up neither post() nor the other workers.
    shared::run_guarded("ipc-worker", job);
  }
}

}  // namespace qv::platform
