#pragma once

#include "knowledge/domain/concept_alias_resolver.hpp"
#include "shared/infrastructure/app_database.hpp"

namespace qv::knowledge {

// Resolves aliases from `concept_aliases`, reading the whole table afresh for
// every call: merges are rare, and a cached map could go stale between calls.
class SqliteConceptAliasRepository final : public ConceptAliasResolver {
 public:
  explicit SqliteConceptAliasRepository(const shared::AppDatabase& database) : database_(database) {}

  shared::Result<shared::ConceptId> resolve(const shared::ConceptId& id) const override;
  shared::Result<std::vector<std::pair<shared::ConceptId, shared::ConceptId>>> list_aliases() const override;

 private:
  const shared::AppDatabase& database_;
};

}  // namespace qv::knowledge
