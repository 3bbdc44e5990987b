#pragma once

#include "maintenance/domain/duplicate_confirmation_store.hpp"
#include "shared/infrastructure/app_database.hpp"

namespace qv::maintenance {

// Confirmations kept in `concept_relationships.judged_at`: a row is confirmed
// while judged_at equals its updated_at.
class SqliteDuplicateConfirmationStore final : public DuplicateConfirmationStore {
 public:
  explicit SqliteDuplicateConfirmationStore(const shared::AppDatabase& database) : database_(database) {}

  shared::Result<std::vector<UnconfirmedDuplicateCandidate>> list_unconfirmed(std::size_t limit) const override;
  shared::Result<bool> record_confirmation(const knowledge::ConceptRelationship& saved) const override;

 private:
  const shared::AppDatabase& database_;
};

}  // namespace qv::maintenance
