#pragma once

// Where the knowledge model's uses of a concept (an annotation added, a page
// viewed) reach concept scoring. This is the one place that wires the two areas.

#include <memory>

#include "knowledge/infrastructure/scoring_event_recorder.hpp"

namespace qv::lib {

// The recorder every knowledge command builds its database ports with. Until the
// scoring use case is connected here, it refuses every event with
// "concept scoring is not connected to the knowledge model yet", so a change that
// must carry its score is rolled back rather than committed without it.
std::unique_ptr<knowledge::ScoringEventRecorder> make_knowledge_scoring_event_recorder();

}  // namespace qv::lib
