/*
 * Connects the steps of a maintenance run to the database, the wiki, the archive and the
 * model-backed providers. run_knowledge_maintenance builds the steps object over the borrowed
 * dependencies and hands it to run_maintenance_steps, which receives the event store and the
 * environment separately. Most steps create a SQLite store for the one call, pass it with the
 * needed services to a function of the maintenance namespace, and cut the result down to the
 * counts the run needs. The environment must carry a clock, since the steps dereference it.
 */
#include "maintenance/infrastructure/maintenance_run_services.hpp"

#include "maintenance/application/archive_purge.hpp"
#include "maintenance/application/auto_merge.hpp"
#include "maintenance/application/cross_source_dedupe_scan.hpp"
#include "maintenance/application/level_cleanup.hpp"
#include "maintenance/application/theme_synthesis.hpp"
#include "maintenance/infrastructure/level_cleanup_store.hpp"
#include "maintenance/infrastructure/relationship_cleanup.hpp"
#include "maintenance/infrastructure/sqlite_duplicate_confirmation_store.hpp"
#include "maintenance/infrastructure/sqlite_merge_store.hpp"
#include "maintenance/infrastructure/theme_synthesis_store.hpp"
#include "workspace/domain/schema_prompt_builder.hpp"

namespace qv::maintenance {

namespace {

// Level cleanup and theme synthesis quote the same one section of SCHEMA.md.
std::string level_policy_text(const std::optional<std::string>& workspace_schema) {
  return workspace::SchemaPromptBuilder::from_workspace_schema(workspace_schema)
      .render({workspace::WorkspaceSchemaSectionKind::LevelJudgmentPolicy});
}

}  // namespace

shared::Result<DuplicateScanCounts> DatabaseKnowledgeMaintenanceSteps::cross_source_dedupe(
    const KnowledgeMaintenanceRequest& request) {
  const SqliteDuplicateConfirmationStore confirmations(dependencies_.database);
  // An error leaves the method here, so the counts below are built only from a completed scan.
  const auto scanned = QV_TRY(maintenance::cross_source_dedupe_scan(
      request.workspace_schema, request.dupe_filter, dependencies_.metadata, dependencies_.relationships,
      dependencies_.duplicate_filter, dependencies_.duplicate_judgement, confirmations,
      *dependencies_.environment.clock));
  // Filled by position: created, refreshed, dismissed. A change to the field order of
  // DuplicateScanCounts has to be matched here.
  return DuplicateScanCounts{scanned.duplicates_created, scanned.duplicates_refreshed, scanned.pairs_dismissed};
}

shared::Result<AutoMergeCounts> DatabaseKnowledgeMaintenanceSteps::auto_merge(
    const KnowledgeMaintenanceRequest& request) {
  const SqliteMergeStore store(dependencies_.database);
  const auto merged = QV_TRY(maintenance::auto_merge_duplicate_candidates(
      request.workspace_schema, request.auto_merge_threshold, store, dependencies_.wiki, dependencies_.archive,
      dependencies_.records, dependencies_.merge_body, *dependencies_.environment.clock));
  return AutoMergeCounts{merged.merges_applied, merged.aliases_resolved};
}

shared::Result<RelationshipCleanupOutcome> DatabaseKnowledgeMaintenanceSteps::cleanup_relationships() {
  // The qualifier is needed: inside the class the plain name finds this method, which takes no
  // arguments and hides the function of the same name in the namespace.
  return maintenance::cleanup_relationships(dependencies_.database);
}

shared::Result<LevelCleanupOutcome> DatabaseKnowledgeMaintenanceSteps::cleanup_levels(
    const KnowledgeMaintenanceRequest& request) {
  const SqliteLevelCleanupStore store(dependencies_.database);
  // Only the level policy section goes along, whereas the dedupe and merge steps pass the
  // workspace schema as it came. The wiki is handed over as a pointer and is not null here, being
  // the address of a reference.
  return maintenance::cleanup_levels(level_policy_text(request.workspace_schema), store, &dependencies_.wiki,
                                     dependencies_.level_judgement, *dependencies_.environment.clock);
}

shared::Result<void> DatabaseKnowledgeMaintenanceSteps::synthesize_missing_themes(
    const KnowledgeMaintenanceRequest& request, ThemeSynthesisOutcome& outcome) {
  const SqliteThemeSynthesisStore store(dependencies_.database);
  // Initialized by position, so this list must follow the field order of ThemeSynthesisServices.
  // The store is a local of this method, so the bundle is good for this call only.
  const ThemeSynthesisServices services{store,
                                        dependencies_.metadata,
                                        dependencies_.relationships,
                                        dependencies_.wiki,
                                        dependencies_.theme_synthesis,
                                        dependencies_.records,
                                        *dependencies_.environment.clock};
  // outcome belongs to the caller and is passed straight through. The returned Result carries only
  // success or the error, so whatever was recorded in outcome before an error stays readable.
  return maintenance::synthesize_missing_themes(level_policy_text(request.workspace_schema), services, outcome);
}

shared::Result<ArchivePurgeCounts> DatabaseKnowledgeMaintenanceSteps::archive_purge() {
  const SqliteMergeStore store(dependencies_.database);
  const auto purged = QV_TRY(
      maintenance::archive_purge(store, dependencies_.archive, dependencies_.wiki, *dependencies_.environment.clock));
  // Single failures do not fail the step; they travel as messages beside the count. Two purged ids
  // and one failure give a count of 2 and one message, while an error of the purge as a whole has
  // already returned above.
  ArchivePurgeCounts counts{purged.purged_concept_ids.size(), {}};
  for (const auto& failure : purged.failures) counts.failures.push_back(failure.message);
  return counts;
}

KnowledgeMaintenanceSummary run_knowledge_maintenance(const KnowledgeMaintenanceRequest& request,
                                                      const KnowledgeMaintenanceDependencies& dependencies) {
  // steps keeps a reference to dependencies, not a copy, so the caller's struct must stay alive
  // until the run returns.
  DatabaseKnowledgeMaintenanceSteps steps(dependencies);
  return run_maintenance_steps(request, steps, dependencies.events, dependencies.environment);
}

}  // namespace qv::maintenance
