#pragma once

#include "scoring/domain/port.hpp"
#include "shared/infrastructure/app_database.hpp"

namespace qv::scoring {

// Reference logs on the workspace database; each call opens its own connection
// and runs one statement in autocommit. Built by its user for each piece of work.
class SqliteReferenceLogRepository final : public ReferenceLogRepository {
 public:
  explicit SqliteReferenceLogRepository(const shared::AppDatabase& database) : database_(database) {}

  shared::Result<ReferenceLogRecord> append(const ReferenceLogRecord& record) const override;
  shared::Result<std::vector<ReferenceLogRecord>> list_for_concept(const shared::ConceptId& id) const override;
  shared::Result<std::vector<ReferenceLogRecord>> list_viewed() const override;
  shared::Result<std::optional<double>> compute_retrieval_strength(const shared::ConceptId& id, shared::Timestamp at,
                                                                   double decay) const override;
  shared::Result<std::unordered_map<shared::ConceptId, double>> compute_all_retrieval_strengths(
      shared::Timestamp at, double decay) const override;
  shared::Result<void> prune_to_limit(const shared::ConceptId& id, std::int64_t keep) const override;

 private:
  const shared::AppDatabase& database_;
};

}  // namespace qv::scoring
