#pragma once

// Where the knowledge model's uses of a concept (an annotation added, a page
// viewed) reach concept scoring. This is the one place that wires the two areas.

#include <memory>

#include "knowledge/infrastructure/scoring_event_recorder.hpp"
#include "scoring/domain/concept_score.hpp"

namespace qv::lib {

// The recorder every knowledge command builds its database ports with: it runs
// the score update on the caller's connection, inside the caller's transaction,
// with the scoring values the command took from the settings, so the score
// change commits or rolls back with the change that caused it.
std::unique_ptr<knowledge::ScoringEventRecorder> make_knowledge_scoring_event_recorder(
    const scoring::ScoringParameters& parameters);

}  // namespace qv::lib
