#include "scoring/domain/port.hpp"
#include "scoring/domain/day_score_reader.hpp"
#include "scoring/domain/scoring_store.hpp"

namespace qv::scoring {

// Defined here so that each port's vtable is emitted once, in this library.
ConceptScoreRepository::~ConceptScoreRepository() = default;
ReferenceLogRepository::~ReferenceLogRepository() = default;
ScoringSettingsSource::~ScoringSettingsSource() = default;
ScoreUpdater::~ScoreUpdater() = default;
ScoringStore::~ScoringStore() = default;
DayScoreReader::~DayScoreReader() = default;

}  // namespace qv::scoring
