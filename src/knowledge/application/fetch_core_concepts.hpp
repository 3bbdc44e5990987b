#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "scoring/domain/core_registry.hpp"
#include "shared/domain/concept_id.hpp"
#include "shared/domain/result.hpp"

namespace qv::knowledge {

// One member of the core set as the sidebar shows it.
struct CoreConceptItem {
  shared::ConceptId concept_id;
  std::string name;
  std::string description;
  double importance = 0.0;
  std::int64_t token_count = 0;
};

class CoreConceptReadModel {
 public:
  virtual ~CoreConceptReadModel() = default;
  // Active concepts whose score row is core, importance descending, then id.
  virtual shared::Result<std::vector<CoreConceptItem>> list_core_concepts() const = 0;
  virtual shared::Result<std::uint64_t> count_active_concepts() const = 0;
};

struct FetchCoreConceptsResult {
  std::vector<CoreConceptItem> concepts;
  std::int64_t budget_tokens = 0;
  std::int64_t used_tokens = 0;
  std::uint64_t core_concept_count = 0;
  std::uint64_t total_concept_count = 0;
};

// The core set with its budget: three separate reads (core list, active count,
// registry), the first failure returned as it is.
shared::Result<FetchCoreConceptsResult> fetch_core_concepts(const CoreConceptReadModel& read_model,
                                                            const scoring::CoreRegistryRepository& registry);

}  // namespace qv::knowledge
