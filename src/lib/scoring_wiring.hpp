/*
 * Declares the adapter that lets scoring code read its parameters from the runtime settings, and
 * the two scoring commands that use it. Scoring code sees just the source interface, not the
 * settings type.
 */
#pragma once

#include <optional>

#include "platform/shell/app_handle.hpp"
#include "scoring/commands/scoring_commands.hpp"
#include "scoring/domain/port.hpp"
#include "settings/domain/settings_runtime_state.hpp"
#include "shared/infrastructure/app_database.hpp"

namespace qv::lib::scoring_wiring {

// The scoring values of the shared runtime copy of the settings.
class RuntimeScoringSettingsSource final : public scoring::ScoringSettingsSource {
 public:
  // Stores a reference and loads nothing, so a failure to read the settings shows up in load(),
  // not here.
  explicit RuntimeScoringSettingsSource(const settings::SettingsRuntimeState& state) : state_(state) {}
  shared::Result<scoring::ScoringSettings> load() const override;

 private:
  // Not owned: the settings state must outlive this source. Nothing is cached beside it, so every
  // load() asks the state again.
  const settings::SettingsRuntimeState& state_;
};

// The scoring commands over the registered state objects.
shared::CommandResult<scoring::commands::UpdateConceptScoreResponseDto> update_concept_score(
    const scoring::commands::UpdateConceptScoreRequestDto& request, platform::AppHandle& app,
    const shared::AppDatabase& database, const settings::SettingsRuntimeState& settings);

shared::CommandResult<scoring::commands::ReevaluateCoreResponseDto> reevaluate_core_scores(
    const std::optional<scoring::commands::ReevaluateCoreRequestDto>& request, platform::AppHandle& app,
    const shared::AppDatabase& database, const settings::SettingsRuntimeState& settings);

}  // namespace qv::lib::scoring_wiring
