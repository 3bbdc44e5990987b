#pragma once

// "evaluate_resurface": which concepts are worth recalling for a passage of
// the editor. Reads only.

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "knowledge/domain/concept_metadata.hpp"
#include "knowledge/domain/concept_relationship.hpp"
#include "llm/application/provider_registry.hpp"
#include "resurfacing/domain/resurface_model.hpp"
#include "scoring/domain/port.hpp"
#include "settings/application/settings_runtime_state.hpp"
#include "settings/domain/settings_secret_store.hpp"
#include "shared/commands/command_result.hpp"

namespace qv::resurfacing {

// {"sourceId": text, "contextText": text, "contextKind": "selection" | "current_block"}; other keys are ignored.
struct ResurfaceContextDto {
  std::string source_id;
  std::string context_text;
  ResurfaceContextKind context_kind = ResurfaceContextKind::Selection;
};

template <class Json>
void from_json(const Json& json, ResurfaceContextDto& dto) {
  if (!json.is_object()) throw std::invalid_argument("invalid type: expected struct ResurfaceContextDto");
  const auto text_field = [&](const char* key) {
    const auto found = json.find(key);
    if (found == json.end()) throw std::invalid_argument(std::string("missing field `") + key + "`");
    if (!found->is_string()) throw std::invalid_argument(std::string("invalid type: expected a string for `") + key + "`");
    return found->template get<std::string>();
  };
  auto source_id = text_field("sourceId");
  auto context_text = text_field("contextText");
  const auto kind = text_field("contextKind");
  if (kind == "selection") {
    dto.context_kind = ResurfaceContextKind::Selection;
  } else if (kind == "current_block") {
    dto.context_kind = ResurfaceContextKind::CurrentBlock;
  } else {
    throw std::invalid_argument("unknown variant `" + kind + "`, expected `selection` or `current_block`");
  }
  dto.source_id = std::move(source_id);
  dto.context_text = std::move(context_text);
}

// The stores an evaluation reads, built by the caller.
struct ResurfaceStores {
  const knowledge::ConceptMetadataRepository& concepts;
  const knowledge::ConceptRelationshipRepository& relationships;
  const scoring::ConceptScoreRepository& scores;
  const scoring::ReferenceLogRepository& reference_logs;
};

// The work of the command, run on a blocking worker: a copy of the settings and
// a provider built for this call with the store's keys.
shared::CommandResult<ResurfaceResult> evaluate_resurface_for_context(const ResurfaceContextDto& context,
                                                                      const settings::SettingsRuntimeState& settings,
                                                                      const llm::LlmApiEndpoints& endpoints,
                                                                      const settings::SettingsSecretStore& secrets,
                                                                      const ResurfaceStores& stores);

}  // namespace qv::resurfacing
