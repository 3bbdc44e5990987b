#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "scoring/domain/concept_score.hpp"

#include "shared/domain/result.hpp"
#include "shared/domain/timestamp.hpp"

namespace qv::scoring {

// The single core_registry row: the token budget of the core set and what the
// last rebuild used of it.
struct CoreRegistryRecord {
  std::int64_t id = 1;
  std::int64_t budget_tokens = 0;
  std::int64_t used_tokens = 0;
  shared::Timestamp updated_at;

  friend bool operator==(const CoreRegistryRecord&, const CoreRegistryRecord&) = default;
};

// The result of a core rebuild: the members in selection order and the
// registry row to store.
struct CoreRebuildOutcome {
  std::vector<std::string> core_concept_ids;
  CoreRegistryRecord registry;
};

// Chooses the core set from freshly computed scores: by importance descending
// (IEEE 754 total order), then id ascending, each score a member when it still
// fits into the budget. A score that does not fit is skipped, so a later,
// smaller one can still enter; scores of 0 tokens always enter. Sets is_core and
// updated_at on every score; fails with "core budget must be > 0" before
// changing anything when the budget is below 1.
shared::Result<CoreRebuildOutcome> rebuild_core_membership(std::vector<ConceptScore>& scores,
                                                           const CoreRegistryRecord& registry, shared::Timestamp at);

class CoreRegistryRepository {
 public:
  virtual ~CoreRegistryRepository();
  // The row with id 1; a missing row is an error.
  virtual shared::Result<CoreRegistryRecord> fetch() const = 0;
  // Inserts the row, or updates budget, usage and time of the row with its id.
  virtual shared::Result<void> save(const CoreRegistryRecord& record) const = 0;
};

}  // namespace qv::scoring
