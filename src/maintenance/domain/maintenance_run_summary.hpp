#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace qv::maintenance {

// The step names a run records its failures under. Theme synthesis, which runs
// only after a level cleanup that succeeded, has its own.
inline constexpr std::string_view kCrossSourceDedupeStep = "cross_source_dedupe";
inline constexpr std::string_view kAutoMergeStep = "auto_merge";
inline constexpr std::string_view kRelationshipCleanupStep = "relationship_cleanup";
inline constexpr std::string_view kLevelCleanupStep = "level_cleanup";
inline constexpr std::string_view kThemeSynthesisStep = "theme_synthesis";
inline constexpr std::string_view kArchivePurgeStep = "archive_purge";
// A log line that could not be appended.
inline constexpr std::string_view kObservabilityStep = "observability";

// One failed step; the failure's message is not kept.
struct KnowledgeMaintenanceError {
  std::string_view step;
  friend bool operator==(const KnowledgeMaintenanceError&, const KnowledgeMaintenanceError&) = default;
};

// What one maintenance run did: each counter is filled by exactly one step, and
// the failed steps in the order they failed.
struct KnowledgeMaintenanceSummary {
  std::uint64_t duplicates_detected = 0;
  std::uint64_t dismissed = 0;
  std::uint64_t merges_applied = 0;
  std::uint64_t aliases_resolved = 0;
  std::uint64_t relationships_retyped = 0;
  std::uint64_t relationships_removed = 0;
  std::uint64_t levels_changed = 0;
  std::uint64_t thin_concepts_detected = 0;
  std::uint64_t example_fold_candidates = 0;
  std::uint64_t parent_suggestions = 0;
  std::uint64_t theme_synthesis_candidates = 0;
  std::uint64_t themes_synthesized = 0;
  std::uint64_t theme_relationships_created = 0;
  std::uint64_t archives_purged = 0;
  std::vector<KnowledgeMaintenanceError> errors;

  friend bool operator==(const KnowledgeMaintenanceSummary&, const KnowledgeMaintenanceSummary&) = default;
};

}  // namespace qv::maintenance
