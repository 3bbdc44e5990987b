#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv::maintenance {

// What the steps of a maintenance run report back to it.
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

}  // namespace qv::maintenance
