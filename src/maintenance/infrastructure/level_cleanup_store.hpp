#pragma once

#include "maintenance/domain/level_judgement.hpp"
#include "shared/infrastructure/app_database.hpp"

namespace qv::maintenance {

// The level cleanup's reads on plain connections and its row updates in one
// transaction of the handle.
class SqliteLevelCleanupStore final : public LevelCleanupStore {
 public:
  explicit SqliteLevelCleanupStore(const shared::AppDatabase& database) : database_(database) {}

  shared::Result<LevelDiagnostics> count_diagnostics() const override;
  shared::Result<std::vector<LevelJudgementConcept>> list_active_concepts() const override;
  shared::Result<LevelUpdateOutcome> update_levels(const std::vector<LevelChange>& changes,
                                                   shared::Timestamp updated_at) const override;

 private:
  const shared::AppDatabase& database_;
};

// One parameterless COUNT statement on a read connection; every failure is
// "failed to query thin concept diagnostics: {}".
shared::Result<std::uint64_t> query_count(const shared::AppDatabase& database, std::string_view sql);

}  // namespace qv::maintenance
