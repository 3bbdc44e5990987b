#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "maintenance/domain/level_judgement.hpp"
#include "maintenance/domain/theme_synthesis.hpp"
#include "settings/domain/settings_model.hpp"
#include "shared/domain/result.hpp"

namespace qv::maintenance {

// The input of one maintenance run, as the dream pass copies it at its start.
struct KnowledgeMaintenanceRequest {
  // Copied into both log lines; the dream passes "full".
  std::string scope;
  // The text of SCHEMA.md read for this pass; none when it is unavailable.
  std::optional<std::string> workspace_schema;
  settings::DupeFilterSettings dupe_filter;
  double auto_merge_threshold = 0.75;
};

struct DuplicateScanCounts {
  std::uint64_t duplicates_created = 0;
  std::uint64_t duplicates_refreshed = 0;
  std::uint64_t pairs_dismissed = 0;
};

struct AutoMergeCounts {
  std::uint64_t merges_applied = 0;
  std::uint64_t aliases_resolved = 0;
};

struct RelationshipCleanupOutcome {
  // The cleanup only deletes, so this stays 0.
  std::uint64_t relationships_retyped = 0;
  std::uint64_t relationships_removed = 0;
  friend bool operator==(const RelationshipCleanupOutcome&, const RelationshipCleanupOutcome&) = default;
};

// A purge that went through with some concepts left pending: one display text
// per concept whose archived page could not be deleted.
struct ArchivePurgeCounts {
  std::uint64_t purged = 0;
  std::vector<std::string> failures;
};

// The duplicate scan, the automatic merge and the archive purge: the steps the
// run calls but the merge module implements. The scan may hand what it learnt
// (the pairs it dismissed) on to the merge through the implementation.
class DuplicateAndArchiveSteps {
 public:
  virtual ~DuplicateAndArchiveSteps() = default;
  virtual shared::Result<DuplicateScanCounts> cross_source_dedupe(const KnowledgeMaintenanceRequest& request) = 0;
  virtual shared::Result<AutoMergeCounts> auto_merge(const KnowledgeMaintenanceRequest& request) = 0;
  virtual shared::Result<ArchivePurgeCounts> archive_purge() = 0;
};

// Every step of a run, in the order the run calls them.
class KnowledgeMaintenanceSteps : public DuplicateAndArchiveSteps {
 public:
  virtual shared::Result<RelationshipCleanupOutcome> cleanup_relationships() = 0;
  virtual shared::Result<LevelCleanupOutcome> cleanup_levels(const KnowledgeMaintenanceRequest& request) = 0;
  virtual shared::Result<ThemeSynthesisOutcome> synthesize_missing_themes(
      const KnowledgeMaintenanceRequest& request) = 0;
};

}  // namespace qv::maintenance
