#pragma once

#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "scoring/domain/concept_score.hpp"
#include "shared/domain/result.hpp"
#include "shared/domain/timestamp.hpp"

namespace qv::scoring {

// The score rows of concepts, by concept id; concepts without a row are left
// out. A row that does not decode is kept as the failure it gives, met only by
// the caller that reads that concept.
using ScoreRecordsById = std::unordered_map<std::string, shared::Result<ConceptScoreRecord>>;

// What the logs of one concept give the importance shown for a day, each part
// the failure its rows met first: the retrieval strength from the uses before
// the day began and what the day's uses added to storage strength.
struct DayLogs {
  shared::Result<std::optional<double>> retrieval = std::optional<double>{};
  shared::Result<double> increments = 0.0;
};

using DayLogsById = std::unordered_map<std::string, DayLogs>;

// The reads of the importance shown for a day, each for many concepts at once.
class DayScoreReader {
 public:
  virtual ~DayScoreReader();
  virtual shared::Result<ScoreRecordsById> find_scores(std::span<const std::string> concept_ids) const = 0;
  // The logs of the concepts, split at the start of the day; concepts without logs are left out.
  virtual shared::Result<DayLogsById> read_day_logs(std::span<const std::string> concept_ids,
                                                    shared::Timestamp day_start, double decay) const = 0;
};

}  // namespace qv::scoring
