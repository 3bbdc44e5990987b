#include "scoring/domain/port.hpp"

namespace qv::scoring {

// Defined here so that each port's vtable is emitted once, in this library.
ConceptScoreRepository::~ConceptScoreRepository() = default;
ReferenceLogRepository::~ReferenceLogRepository() = default;
ScoringSettingsSource::~ScoringSettingsSource() = default;

}  // namespace qv::scoring
