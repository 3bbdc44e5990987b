/*
 * Combines the core list, the active count and the registry's token budget into one result.
 */
#include "knowledge/application/fetch_core_concepts.hpp"

namespace qv::knowledge {

shared::Result<FetchCoreConceptsResult> fetch_core_concepts(const CoreConceptReadModel& read_model,
                                                            const scoring::CoreRegistryRepository& registry) {
  auto concepts = QV_TRY(read_model.list_core_concepts());
  const std::uint64_t total = QV_TRY(read_model.count_active_concepts());
  const scoring::CoreRegistryRecord record = QV_TRY(registry.fetch());
  // Counted before the list is moved: braces are evaluated left to right, so a size() call inside
  // them would read the vector after its move.
  const std::uint64_t core_count = concepts.size();
  return FetchCoreConceptsResult{std::move(concepts), record.budget_tokens, record.used_tokens, core_count, total};
}

}  // namespace qv::knowledge
