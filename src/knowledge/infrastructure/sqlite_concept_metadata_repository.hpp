#pragma once

#include "knowledge/domain/concept_metadata.hpp"
#include "shared/infrastructure/app_database.hpp"

namespace qv::knowledge {

// The `concepts` rows in the workspace database. Each call opens its own
// connection and runs one autocommit statement.
class SqliteConceptMetadataRepository final : public ConceptMetadataRepository {
 public:
  explicit SqliteConceptMetadataRepository(const shared::AppDatabase& database) : database_(database) {}

  shared::Result<void> save(const ConceptMetadataRecord& record) const override;
  shared::Result<std::optional<ConceptMetadataRecord>> find_by_id(const shared::ConceptId& id) const override;
  shared::Result<void> mark_deleted_by_id(const shared::ConceptId& id, shared::Timestamp deleted_at) const override;
  shared::Result<std::vector<ConceptMetadataRecord>> list_all() const override;
  shared::Result<std::vector<DescendantConcept>> find_descendants(const shared::ConceptId& id,
                                                                  std::uint32_t max_depth) const override;

 private:
  const shared::AppDatabase& database_;
};

}  // namespace qv::knowledge
