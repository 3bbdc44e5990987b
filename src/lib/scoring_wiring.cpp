/*
 * Feeds the scoring commands from the runtime settings. Both command functions wrap the settings
 * in a source on the stack and forward the request with the app and database, so the source lasts
 * exactly as long as the call.
 */
#include "lib/scoring_wiring.hpp"

namespace qv::lib::scoring_wiring {

namespace commands = scoring::commands;

shared::Result<scoring::ScoringSettings> RuntimeScoringSettingsSource::load() const {
  const auto config = QV_TRY(state_.load());
  // The values are matched by position: decay, then the retrieval weight, then the storage weight.
  // A failed settings load has already returned its error above.
  return scoring::ScoringSettings{config.act_r_decay, config.importance_weight_retrieval,
                                  config.importance_weight_storage};
}

shared::CommandResult<commands::UpdateConceptScoreResponseDto> update_concept_score(
    const commands::UpdateConceptScoreRequestDto& request, platform::AppHandle& app,
    const shared::AppDatabase& database, const settings::SettingsRuntimeState& settings) {
  const RuntimeScoringSettingsSource source(settings);
  return commands::update_concept_score(request, app, database, source);
}

shared::CommandResult<commands::ReevaluateCoreResponseDto> reevaluate_core_scores(
    const std::optional<commands::ReevaluateCoreRequestDto>& request, platform::AppHandle& app,
    const shared::AppDatabase& database, const settings::SettingsRuntimeState& settings) {
  const RuntimeScoringSettingsSource source(settings);
  return commands::reevaluate_core_scores(request, app, database, source);
}

}  // namespace qv::lib::scoring_wiring
