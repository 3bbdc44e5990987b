#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "maintenance/domain/maintenance_run_summary.hpp"
#include "shared/domain/result.hpp"
#include "shared/domain/timestamp.hpp"

namespace qv::maintenance {

inline constexpr std::string_view kMaintenanceStartedEvent = "knowledgeMaintenanceStarted";
inline constexpr std::string_view kMaintenanceFinishedEvent = "knowledgeMaintenanceFinished";

// One line of the run log. A started event has neither finished_at nor summary;
// a finished event has both.
struct KnowledgeMaintenanceEvent {
  std::string_view event;
  std::string run_id;
  std::string scope;
  shared::Timestamp started_at;
  std::optional<shared::Timestamp> finished_at;
  std::optional<KnowledgeMaintenanceSummary> summary;
};

// Where a run appends its two events. Nothing in the program reads them back.
class KnowledgeMaintenanceEventStore {
 public:
  virtual ~KnowledgeMaintenanceEventStore() = default;
  virtual shared::Result<void> append(const KnowledgeMaintenanceEvent& event) = 0;
};

// "km-" + the start time's stored text with ':', '.' and '+' turned into '-',
// then "-" and the run number: km-2025-06-01T03-00-05-123456-00-00-0.
std::string maintenance_run_id(shared::Timestamp started_at, std::uint64_t run_number);

}  // namespace qv::maintenance
