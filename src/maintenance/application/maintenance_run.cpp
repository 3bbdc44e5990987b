/*
 * Drives one maintenance run: it calls the steps one after another, adds their counts to a single
 * summary and brackets them with a started and a finished event. RunRecorder turns a failure into
 * an error entry plus a diagnostics line, which lets the run go on. Theme synthesis depends on
 * another step: it is called only after level cleanup succeeded. Both events share the run id and
 * start time, and the finished one carries the summary.
 */
#include "maintenance/application/maintenance_run.hpp"

#include <string>

#include <fmt/format.h>

#include "shared/domain/diagnostics.hpp"

namespace qv::maintenance {

// The static is created on the first call, so the counter is ready even if another static
// initialiser asks for it.
std::atomic<std::uint64_t>& maintenance_run_counter() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

void write_maintenance_diagnostic(std::string_view line) {
  shared::report(line);
}

namespace {

// Keeps references only, so the run id, summary and environment must outlive it.
class RunRecorder {
 public:
  RunRecorder(const std::string& run_id, KnowledgeMaintenanceSummary& summary,
              const MaintenanceRunEnvironment& environment)
      : run_id_(run_id), summary_(summary), environment_(environment) {}

  // The summary receives only the step name; the detail goes to the diagnostics and is dropped
  // when no diagnostics function is set.
  void failed(std::string_view step, std::string_view detail) {
    summary_.errors.push_back(KnowledgeMaintenanceError{step});
    if (environment_.diagnostics) {
      environment_.diagnostics(fmt::format("[knowledge-maintenance] {} {} failed: {}", run_id_, step, detail));
    }
  }
  void failed(std::string_view step, const shared::DomainError& error) { failed(step, error.display()); }
  // A line about a step that went through; the summary is not touched.
  void noted(std::string_view step, std::string_view detail) {
    if (environment_.diagnostics) {
      environment_.diagnostics(fmt::format("[knowledge-maintenance] {} {} {}", run_id_, step, detail));
    }
  }

 private:
  const std::string& run_id_;
  KnowledgeMaintenanceSummary& summary_;
  const MaintenanceRunEnvironment& environment_;
};

}  // namespace

KnowledgeMaintenanceSummary run_maintenance_steps(const KnowledgeMaintenanceRequest& request,
                                                  KnowledgeMaintenanceSteps& steps,
                                                  KnowledgeMaintenanceEventStore& events,
                                                  const MaintenanceRunEnvironment& environment) {
  const shared::Timestamp started_at = environment.clock->now();
  // fetch_add returns the value before the increment, so a counter at 0 gives this run 0 and the
  // next run 1, even when runs overlap.
  const std::uint64_t run_number = environment.run_counter->fetch_add(1);
  const std::string run_id = maintenance_run_id(started_at, run_number);
  KnowledgeMaintenanceSummary summary;
  RunRecorder record(run_id, summary, environment);

  KnowledgeMaintenanceEvent started{
      kMaintenanceStartedEvent, run_id, request.scope, started_at, std::nullopt, std::nullopt};
  if (auto appended = events.append(started); !appended) record.failed(kObservabilityStep, appended.error());

  if (auto scanned = steps.cross_source_dedupe(request)) {
    // New and refreshed pairs both count as detected: 2 created and 3 refreshed add 5.
    summary.duplicates_detected += scanned->duplicates_created + scanned->duplicates_refreshed;
    summary.dismissed += scanned->pairs_dismissed;
  } else {
    record.failed(kCrossSourceDedupeStep, scanned.error());
  }

  if (auto merged = steps.auto_merge(request)) {
    summary.merges_applied += merged->merges_applied;
    summary.aliases_resolved += merged->aliases_resolved;
  } else {
    record.failed(kAutoMergeStep, merged.error());
  }

  if (auto cleaned = steps.cleanup_relationships()) {
    summary.relationships_retyped += cleaned->relationships_retyped;
    summary.relationships_removed += cleaned->relationships_removed;
  } else {
    record.failed(kRelationshipCleanupStep, cleaned.error());
  }

  // A failed cleanup returns no counts, so none are added, and the synthesis nested in this branch
  // is skipped.
  if (auto levels = steps.cleanup_levels(request)) {
    summary.levels_changed += levels->levels_changed;
    summary.thin_concepts_detected += levels->thin_concepts_detected;
    summary.example_fold_candidates += levels->example_fold_candidates;
    summary.parent_suggestions += levels->parent_suggestions;
    if (levels->levels_kept > 0) {
      // Uses noted, not failed, because kept levels are a normal result and must not appear among
      // the errors.
      record.noted(kLevelCleanupStep,
                   fmt::format("kept {} levels that changed while the model judged them", levels->levels_kept));
    }
    // What synthesis wrote before a failure stays, so it is counted either way.
    ThemeSynthesisOutcome themes;
    auto synthesized = steps.synthesize_missing_themes(request, themes);
    summary.theme_synthesis_candidates += themes.candidates;
    summary.themes_synthesized += themes.themes_synthesized;
    summary.theme_relationships_created += themes.relationships_created;
    if (!synthesized) record.failed(kThemeSynthesisStep, synthesized.error());
  } else {
    record.failed(kLevelCleanupStep, levels.error());
  }

  if (auto purged = steps.archive_purge()) {
    summary.archives_purged += purged->purged;
    // A purge can succeed as a whole and still list failures. Each becomes its own error under the
    // same step name, so 4 purged with 2 failures gives a count of 4 and two errors.
    for (const std::string& failure : purged->failures) record.failed(kArchivePurgeStep, failure);
  } else {
    record.failed(kArchivePurgeStep, purged.error());
  }

  KnowledgeMaintenanceEvent finished{kMaintenanceFinishedEvent, run_id, request.scope, started_at,
                                     environment.clock->now(),  summary};
  // The event was built before this append, so a failure here shows up only in the returned
  // summary and the diagnostics.
  if (auto appended = events.append(finished); !appended) record.failed(kObservabilityStep, appended.error());
  return summary;
}

}  // namespace qv::maintenance
