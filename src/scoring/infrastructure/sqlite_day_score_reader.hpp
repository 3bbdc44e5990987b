#pragma once

#include "scoring/domain/day_score_reader.hpp"
#include "shared/infrastructure/app_database.hpp"

namespace qv::scoring {

// The reads of the importance shown for a day on the workspace database; each
// call opens its own connection. Cheap to build, for each piece of work.
class SqliteDayScoreReader final : public DayScoreReader {
 public:
  explicit SqliteDayScoreReader(const shared::AppDatabase& database) : database_(database) {}

  shared::Result<ScoreRecordsById> find_scores(std::span<const std::string> concept_ids) const override;
  shared::Result<DayLogsById> read_day_logs(std::span<const std::string> concept_ids, shared::Timestamp day_start,
                                            double decay) const override;

 private:
  const shared::AppDatabase& database_;
};

}  // namespace qv::scoring
