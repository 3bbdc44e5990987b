#pragma once

// Where a saved schedule goes: the settings hand the new schedule to the
// running scheduler through this port, without knowing its thread or state.

#include "dream/domain/schedule.hpp"
#include "shared/domain/result.hpp"

namespace qv::dream {

class DreamScheduleTarget {
 public:
  virtual ~DreamScheduleTarget() = default;
  // Replaces the live schedule; the scheduler's next check uses it.
  virtual shared::Result<void> replace_schedule(DreamSchedule schedule) = 0;
};

}  // namespace qv::dream
