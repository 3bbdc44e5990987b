#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>

#include "maintenance/domain/maintenance_log.hpp"
#include "maintenance/domain/maintenance_run_steps.hpp"
#include "shared/domain/timestamp.hpp"

namespace qv::maintenance {

// The process-wide run counter: 0 at start, one number taken per run. It only
// keeps run ids apart within one process.
std::atomic<std::uint64_t>& maintenance_run_counter();

// Writes one diagnostic line (without its line feed) to standard error.
void write_maintenance_diagnostic(std::string_view line);

// What a run reads of the world besides its steps; tests replace each.
struct MaintenanceRunEnvironment {
  std::function<shared::Timestamp()> clock = shared::Timestamp::now;
  std::atomic<std::uint64_t>* run_counter = &maintenance_run_counter();
  std::function<void(std::string_view)> diagnostics = write_maintenance_diagnostic;
};

// Runs the steps in their fixed order, recording each failure under its step
// name together with one line "[knowledge-maintenance] {runId} {step} failed:
// {error}" on the diagnostics, and appends the started and the finished event.
// It never fails as a whole: a failed step is noted and the next one runs.
KnowledgeMaintenanceSummary run_maintenance_steps(const KnowledgeMaintenanceRequest& request,
                                                  KnowledgeMaintenanceSteps& steps,
                                                  KnowledgeMaintenanceEventStore& events,
                                                  const MaintenanceRunEnvironment& environment = {});

}  // namespace qv::maintenance
