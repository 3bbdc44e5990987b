#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include "dream/domain/schedule.hpp"
#include "dream/domain/schedule_target.hpp"
#include "shared/domain/mutex.hpp"
#include "shared/domain/result.hpp"

namespace qv::dream {

// The live schedule, shared between the registered state object and the
// scheduler thread, which copies it at each check.
struct LiveDreamSchedule {
  explicit LiveDreamSchedule(DreamSchedule s) : schedule(std::move(s)) {}
  mutable shared::SharedMutex mutex;
  DreamSchedule schedule GUARDED_BY(mutex);
};

// The stop signal of the scheduler thread: a flag and the condition variable
// its waits use, so a stop wakes a waiting thread at once.
class DreamStopSignal {
 public:
  void stop() {
    {
      const shared::MutexLock lock(mutex_);
      stopped_ = true;
    }
    wake_.notify_all();
  }
  // Waits at most `timeout`; true when stopped.
  bool wait_for(std::chrono::nanoseconds timeout) {
    shared::MutexLock lock(mutex_);
    return wake_.wait_for(lock, timeout, [&]() REQUIRES(mutex_) { return stopped_; });
  }

 private:
  shared::Mutex mutex_;
  shared::ConditionVariable wake_;
  bool stopped_ GUARDED_BY(mutex_) = false;
};

// The live schedule and the scheduler thread's stop handle. A settings save
// replaces the schedule once the new settings are stored; destroying the state
// stops the thread and joins it.
class DreamSchedulerState final : public DreamScheduleTarget {
 public:
  explicit DreamSchedulerState(DreamSchedule schedule)
      : live_(std::make_shared<LiveDreamSchedule>(std::move(schedule))) {}
  DreamSchedulerState(const DreamSchedulerState&) = delete;
  DreamSchedulerState& operator=(const DreamSchedulerState&) = delete;
  ~DreamSchedulerState() { stop_worker(); }

  shared::Result<DreamSchedule> schedule() const {
    const shared::ReaderLock lock(live_->mutex);
    return live_->schedule;
  }

  shared::Result<void> replace_schedule(DreamSchedule schedule) override {
    const shared::WriterLock lock(live_->mutex);
    live_->schedule = std::move(schedule);
    return {};
  }

  const std::shared_ptr<LiveDreamSchedule>& live() const noexcept { return live_; }

  void attach_worker(std::shared_ptr<DreamStopSignal> stop, std::thread thread) {
    const shared::MutexLock lock(worker_mutex_);
    stop_ = std::move(stop);
    thread_ = std::move(thread);
  }

  void stop_worker() {
    const shared::MutexLock lock(worker_mutex_);
    if (stop_) stop_->stop();
    if (thread_.joinable()) thread_.join();
    stop_.reset();
  }

 private:
  std::shared_ptr<LiveDreamSchedule> live_;
  shared::Mutex worker_mutex_;
  std::shared_ptr<DreamStopSignal> stop_ GUARDED_BY(worker_mutex_);
  std::thread thread_ GUARDED_BY(worker_mutex_);
};

}  // namespace qv::dream
