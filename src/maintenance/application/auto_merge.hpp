#pragma once

// Merges every confirmed duplicate pair whose confidence reaches the threshold:
// the canonical concept gets one body written by the provider and takes over
// the other concept, whose page then moves into the wiki archive.

#include <cstdint>
#include <optional>
#include <string>

#include "knowledge/domain/archive_file_store.hpp"
#include "knowledge/domain/concept_wiki_repository.hpp"
#include "maintenance/domain/merge_body_generator.hpp"
#include "maintenance/domain/merge_store.hpp"
#include "shared/domain/clock.hpp"
#include "shared/domain/result.hpp"

namespace qv::maintenance {

struct AutoMergeOutcome {
  std::uint64_t merges_applied = 0;
  // Per merge: the merged concept itself plus the aliases that pointed at it.
  std::uint64_t aliases_resolved = 0;

  friend bool operator==(const AutoMergeOutcome&, const AutoMergeOutcome&) = default;
};

// A pair whose page is missing or does not read, or whose merged body is
// refused, is left for a later run and the other pairs go on; the first such
// refusal is the run's failure. Any other error ends the run; merges committed
// before it stay. Archive moves
// left pending by an earlier run are finished first. Each merge leaves a record
// in `records` before its first write and clears it once finished. A stop of
// the background threads (the program closing) ends the run between merges.
shared::Result<AutoMergeOutcome> auto_merge_duplicate_candidates(const std::optional<std::string>& workspace_schema,
                                                                 double threshold, const MergeStore& store,
                                                                 const knowledge::ConceptWikiRepository& wiki,
                                                                 const knowledge::ArchiveFileStore& archive,
                                                                 const MaintenanceRecords& records,
                                                                 MergeBodyGenerator& generator,
                                                                 const shared::Clock& clock = shared::system_clock());

}  // namespace qv::maintenance
