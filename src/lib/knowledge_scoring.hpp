#pragma once

// Where the knowledge model's uses of a concept (an annotation added, a page
// viewed) reach concept scoring. This is the one place that wires the two areas.

#include <memory>

#include "knowledge/domain/scoring_event_recorder.hpp"
#include "scoring/domain/concept_score.hpp"
#include "settings/domain/settings_runtime_state.hpp"
#include "shared/domain/result.hpp"

namespace qv::lib {

// The recorder every knowledge command builds its database ports with: each
// event runs the full score update (the weighted log, every active concept
// re-scored as of the event's time, the core set rebuilt) on the caller's
// connection inside its open transaction, so the change and its score commit or
// roll back together.
std::unique_ptr<knowledge::ScoringEventRecorder> make_knowledge_scoring_event_recorder(
    const scoring::ScoringParameters& parameters);

// The same with the weights and decay of the current settings; a bad scoring
// setting fails here, before the command touches anything.
shared::Result<std::unique_ptr<knowledge::ScoringEventRecorder>> make_knowledge_scoring_event_recorder(
    const settings::SettingsRuntimeState& settings);

}  // namespace qv::lib
