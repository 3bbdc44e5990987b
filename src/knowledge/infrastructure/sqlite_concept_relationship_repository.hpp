/*
 * Declares the SQLite form of ConceptRelationshipRepository. It holds nothing but a reference to
 * the database, so its const methods keep no state of their own between calls and go to the
 * database each time.
 */
#pragma once

#include "knowledge/domain/concept_relationship.hpp"
#include "shared/infrastructure/app_database.hpp"

namespace qv::knowledge {

// The `concept_relationships` rows. Writes check endpoints, level direction and
// narrower_than cycles on the same connection before they write.
class SqliteConceptRelationshipRepository final : public ConceptRelationshipRepository {
 public:
  explicit SqliteConceptRelationshipRepository(const shared::AppDatabase& database) : database_(database) {}

  shared::Result<void> save(const ConceptRelationship& relationship) const override;
  shared::Result<std::optional<ConceptRelationship>> find_by_id(const ConceptRelationshipId& id) const override;
  shared::Result<std::vector<ConceptRelationship>> find_for_concept(const shared::ConceptId& id) const override;
  shared::Result<std::vector<ConceptRelationship>> list_all() const override;
  shared::Result<std::vector<ConceptRelationship>> find_duplicate_candidates() const override;
  // Follows narrower_than links from their from_id to their to_id, over one or more steps.
  shared::Result<bool> has_narrower_path(const shared::ConceptId& start,
                                         const shared::ConceptId& target) const override;
  shared::Result<void> remove(const ConceptRelationshipId& id) const override;
  // Links between the two concepts are dropped, and one link that breaks a rule fails the whole
  // call.
  shared::Result<void> rewrite_endpoint(const shared::ConceptId& old_id,
                                        const shared::ConceptId& new_id) const override;

 private:
  // Not owned: the database must outlive this object.
  const shared::AppDatabase& database_;
};

}  // namespace qv::knowledge
