#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "dream/domain/schedule.hpp"
#include "shared/domain/result.hpp"

namespace qv::dream {

// The live schedule of the dream scheduler, shared between the registered state
// object and the scheduler thread, which copies it at each check. A settings
// save replaces it once the new settings are stored.
class DreamSchedulerState {
 public:
  explicit DreamSchedulerState(DreamSchedule schedule)
      : live_(std::make_shared<LiveSchedule>(std::move(schedule))) {}

  shared::Result<DreamSchedule> schedule() const {
    std::shared_lock lock(live_->mutex);
    return live_->schedule;
  }

  shared::Result<void> replace_schedule(DreamSchedule schedule) {
    std::unique_lock lock(live_->mutex);
    live_->schedule = std::move(schedule);
    return {};
  }

 private:
  struct LiveSchedule {
    explicit LiveSchedule(DreamSchedule s) : schedule(std::move(s)) {}
    mutable std::shared_mutex mutex;
    DreamSchedule schedule;
  };
  std::shared_ptr<LiveSchedule> live_;
};

}  // namespace qv::dream
