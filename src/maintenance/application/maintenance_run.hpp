#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>

#include <optional>
#include <string>

#include "maintenance/application/cross_source_dedupe_scan.hpp"
#include "maintenance/domain/level_judgement.hpp"
#include "maintenance/domain/maintenance_log.hpp"
#include "maintenance/domain/maintenance_run_steps.hpp"
#include "maintenance/domain/theme_synthesis.hpp"
#include "shared/domain/clock.hpp"
#include "shared/domain/result.hpp"

namespace qv::maintenance {

// The input of one maintenance run, as the dream pass copies it at its start.
struct KnowledgeMaintenanceRequest {
  // Copied into both log lines; the dream passes "full".
  std::string scope;
  // The text of SCHEMA.md read for this pass; none when it is unavailable.
  std::optional<std::string> workspace_schema;
  DupeFilterSettings dupe_filter;
  double auto_merge_threshold = 0.75;
};

// Every step of a run, in the order the run calls them.
class KnowledgeMaintenanceSteps {
 public:
  virtual ~KnowledgeMaintenanceSteps() = default;
  virtual shared::Result<DuplicateScanCounts> cross_source_dedupe(const KnowledgeMaintenanceRequest& request) = 0;
  virtual shared::Result<AutoMergeCounts> auto_merge(const KnowledgeMaintenanceRequest& request) = 0;
  virtual shared::Result<RelationshipCleanupOutcome> cleanup_relationships() = 0;
  virtual shared::Result<LevelCleanupOutcome> cleanup_levels(const KnowledgeMaintenanceRequest& request) = 0;
  // Counts what it wrote into outcome even when it fails.
  virtual shared::Result<void> synthesize_missing_themes(const KnowledgeMaintenanceRequest& request,
                                                         ThemeSynthesisOutcome& outcome) = 0;
  virtual shared::Result<ArchivePurgeCounts> archive_purge() = 0;
};

// The process-wide run counter: 0 at start, one number taken per run. It only
// keeps run ids apart within one process.
std::atomic<std::uint64_t>& maintenance_run_counter();

// Writes one diagnostic line (without its line feed) to standard error.
void write_maintenance_diagnostic(std::string_view line);

// What a run reads of the world besides its steps; tests replace each.
struct MaintenanceRunEnvironment {
  const shared::Clock* clock = &shared::system_clock();  // never null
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
