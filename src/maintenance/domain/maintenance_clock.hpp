#pragma once

#include <functional>

#include "shared/domain/clock.hpp"
#include "shared/domain/timestamp.hpp"

namespace qv::maintenance {

// Where the maintenance steps read the current time; tests move it forward.
using MaintenanceClock = std::function<shared::Timestamp()>;

inline shared::Timestamp system_maintenance_clock() {
  return shared::system_clock().now();
}

}  // namespace qv::maintenance
