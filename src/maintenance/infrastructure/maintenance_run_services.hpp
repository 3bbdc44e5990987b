#pragma once

#include "knowledge/domain/archive_file_store.hpp"
#include "knowledge/domain/concept_metadata.hpp"
#include "knowledge/domain/concept_relationship.hpp"
#include "knowledge/domain/concept_wiki_repository.hpp"
#include "maintenance/application/maintenance_run.hpp"
#include "maintenance/domain/duplicate_candidate_filter.hpp"
#include "maintenance/domain/duplicate_judgement.hpp"
#include "maintenance/domain/level_judgement.hpp"
#include "maintenance/domain/maintenance_log.hpp"
#include "maintenance/domain/maintenance_records.hpp"
#include "maintenance/domain/merge_body_generator.hpp"
#include "maintenance/domain/theme_synthesis.hpp"
#include "shared/infrastructure/app_database.hpp"

namespace qv::maintenance {

// The services of one maintenance run, borrowed for its duration.
struct KnowledgeMaintenanceDependencies {
  const shared::AppDatabase& database;
  const knowledge::ConceptMetadataRepository& metadata;
  const knowledge::ConceptRelationshipRepository& relationships;
  const knowledge::ConceptWikiRepository& wiki;
  const knowledge::ArchiveFileStore& archive;
  const MaintenanceRecords& records;
  const DuplicateCandidateFilter& duplicate_filter;
  DuplicateJudgementProvider& duplicate_judgement;
  MergeBodyGenerator& merge_body;
  LevelJudgementProvider& level_judgement;
  ThemeSynthesisProvider& theme_synthesis;
  KnowledgeMaintenanceEventStore& events;
  // The clock, the run counter and where failure lines go.
  MaintenanceRunEnvironment environment = {};
};

// The steps of a run over the workspace's database, wiki and archive.
class DatabaseKnowledgeMaintenanceSteps final : public KnowledgeMaintenanceSteps {
 public:
  explicit DatabaseKnowledgeMaintenanceSteps(const KnowledgeMaintenanceDependencies& dependencies)
      : dependencies_(dependencies) {}

  shared::Result<DuplicateScanCounts> cross_source_dedupe(const KnowledgeMaintenanceRequest& request) override;
  shared::Result<AutoMergeCounts> auto_merge(const KnowledgeMaintenanceRequest& request) override;
  shared::Result<RelationshipCleanupOutcome> cleanup_relationships() override;
  shared::Result<LevelCleanupOutcome> cleanup_levels(const KnowledgeMaintenanceRequest& request) override;
  shared::Result<void> synthesize_missing_themes(const KnowledgeMaintenanceRequest& request,
                                                 ThemeSynthesisOutcome& outcome) override;
  shared::Result<ArchivePurgeCounts> archive_purge() override;

 private:
  const KnowledgeMaintenanceDependencies& dependencies_;
};

// The maintenance pass of the dream: every step in order over the given
// services, two lines appended to the run log. It never fails as a whole; the
// summary lists the steps that failed.
KnowledgeMaintenanceSummary run_knowledge_maintenance(const KnowledgeMaintenanceRequest& request,
                                                      const KnowledgeMaintenanceDependencies& dependencies);

}  // namespace qv::maintenance
