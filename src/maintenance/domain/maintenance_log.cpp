/*
 * Builds a run's id from its start time and run number; different numbers keep apart runs that
 * start at the same instant.
 */
#include "maintenance/domain/maintenance_log.hpp"

#include <algorithm>

namespace qv::maintenance {

std::string maintenance_run_id(shared::Timestamp started_at, std::uint64_t run_number) {
  std::string time = started_at.to_string();
  std::replace_if(time.begin(), time.end(), [](char c) { return c == ':' || c == '.' || c == '+'; }, '-');
  return "km-" + time + "-" + std::to_string(run_number);
}

}  // namespace qv::maintenance
