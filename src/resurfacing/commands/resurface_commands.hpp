#pragma once

// "evaluate_resurface": which concepts are worth recalling for a passage of
// the editor. Reads only.

#include <string>

#include <nlohmann/json.hpp>

#include "knowledge/domain/concept_metadata.hpp"
#include "knowledge/domain/concept_relationship.hpp"
#include "llm/domain/provider_source.hpp"
#include "resurfacing/domain/resurface_model.hpp"
#include "scoring/domain/port.hpp"
#include "settings/domain/settings_runtime_state.hpp"
#include "shared/commands/argument_fields.hpp"
#include "shared/commands/command_result.hpp"

namespace qv::resurfacing {

// {"sourceId": text, "contextText": text, "contextKind": "selection" | "current_block"}; other keys are ignored.
struct ResurfaceContextDto {
  std::string source_id;
  std::string context_text;
  ResurfaceContextKind context_kind = ResurfaceContextKind::Selection;
};

inline void from_json(const nlohmann::json& json, ResurfaceContextDto& dto) {
  const shared::ArgumentFields fields(json, "struct ResurfaceContextDto");
  auto source_id = fields.text("sourceId");
  auto context_text = fields.text("contextText");
  dto.context_kind = fields.choice<ResurfaceContextKind>(
      "contextKind",
      {{"selection", ResurfaceContextKind::Selection}, {"current_block", ResurfaceContextKind::CurrentBlock}});
  dto.source_id = std::move(source_id);
  dto.context_text = std::move(context_text);
}

// The command's reply: {"candidates": [...], "metadata": {...}}.
void to_json(nlohmann::ordered_json& json, const ResurfaceCandidate& candidate);
void to_json(nlohmann::ordered_json& json, const ResurfaceResult& result);

// The stores an evaluation reads, built by the caller.
struct ResurfaceStores {
  const knowledge::ConceptMetadataRepository& concepts;
  const knowledge::ConceptRelationshipRepository& relationships;
  const scoring::ConceptScoreRepository& scores;
  const scoring::ReferenceLogRepository& reference_logs;
};

// The work of the command, run on a blocking worker: a copy of the settings and
// a provider built for this call on the background model.
shared::CommandResult<ResurfaceResult> evaluate_resurface_for_context(const ResurfaceContextDto& context,
                                                                      const settings::SettingsRuntimeState& settings,
                                                                      const llm::LlmProviderSource& providers,
                                                                      const ResurfaceStores& stores);

}  // namespace qv::resurfacing
