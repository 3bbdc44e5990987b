#include "lib/blocking_pool.hpp"

#include "shared/domain/diagnostics.hpp"
#include "shared/infrastructure/background_thread.hpp"

namespace qv::lib {

namespace {
BlockingPool::Options with_at_least_one_worker(BlockingPool::Options options) {
  if (options.max_workers == 0) options.max_workers = 1;
  return options;
}
}  // namespace

BlockingPool::BlockingPool(Options options) : options_(with_at_least_one_worker(options)) {}

BlockingPool::~BlockingPool() {
  shared::MutexLock lock(mutex_);
  stopping_ = true;
  work_available_.notify_all();
  workers_gone_.wait(lock, [this]() REQUIRES(mutex_) { return workers_ == 0; });
}

BlockingPool& BlockingPool::shared() {
  // Deliberately leaked: see the class comment.
  static BlockingPool* pool = new BlockingPool(Options{});
  return *pool;
}

BlockingPool& BlockingPool::background() {
  // Deliberately leaked: see the class comment.
  static BlockingPool* pool = new BlockingPool(Options{.max_workers = 2, .yields_processor = true});
  return *pool;
}

void BlockingPool::submit(std::function<void()> task) {
  bool start_worker = false;
  {
    const shared::MutexLock lock(mutex_);
    queue_.push_back(std::move(task));
    // A new worker is needed when every existing one is busy with earlier work.
    if (idle_workers_ < queue_.size() && workers_ < options_.max_workers) {
      ++workers_;
      start_worker = true;
    }
  }
  if (start_worker) {
    // Not counted: an idle worker waits out its idle time, which the exit must not wait for.
    shared::spawn_detached_uncounted("qv-blocking", [this] { worker_loop(); });
  } else {
    work_available_.notify_one();
  }
}

std::size_t BlockingPool::worker_count() const {
  const shared::MutexLock lock(mutex_);
  return workers_;
}

void BlockingPool::worker_loop() {
  if (options_.yields_processor) {
    if (const auto refused = shared::lower_this_thread_priority()) {
      shared::report("[blocking-pool] a background worker keeps its priority: {}", *refused);
    }
  }
  shared::MutexLock lock(mutex_);
  while (true) {
    ++idle_workers_;
    work_available_.wait_for(lock, options_.idle_timeout,
                             [this]() REQUIRES(mutex_) { return stopping_ || !queue_.empty(); });
    --idle_workers_;
    if (queue_.empty()) {
      --workers_;
      // Notified under the lock: the pool's destructor cannot return before the
      // worker has let go of the mutex, and the worker touches nothing after that.
      workers_gone_.notify_all();
      return;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    shared::run_guarded("blocking-pool", task);
    task = nullptr;  // Release what the task captured before waiting again.
    lock.lock();
  }
}

}  // namespace qv::lib
