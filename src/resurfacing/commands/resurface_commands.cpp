/*
 * Carries one evaluation request from the settings to the JSON reply. It loads the settings,
 * validates the decay, the weights and the passage, chooses a selector by whether a provider could
 * be built, and runs the evaluation over the caller's stores. Domain errors become command errors
 * at the outer function, and the to_json overloads shape the reply.
 */
#include "resurfacing/commands/resurface_commands.hpp"

#include <cmath>
#include <memory>

#include "resurfacing/application/evaluate_resurface.hpp"
#include "resurfacing/infrastructure/relevance_selectors.hpp"
#include "shared/domain/clock.hpp"

namespace qv::resurfacing {

namespace {

shared::Result<ResurfaceResult> evaluate(const ResurfaceContextDto& dto,
                                         const settings::SettingsRuntimeState& settings_state,
                                         const llm::LlmProviderSource& providers, const ResurfaceStores& stores) {
  const auto settings = QV_TRY(settings_state.load());
  // NaN and positive infinity both get past the comparison with zero, so finiteness is tested
  // separately.
  if (!std::isfinite(settings.act_r_decay) || settings.act_r_decay <= 0.0) {
    return std::unexpected(shared::DomainError::validation("act-r decay must be a finite positive number"));
  }
  auto weights = QV_TRY(
      scoring::ImportanceWeights::try_new(settings.importance_weight_retrieval, settings.importance_weight_storage));
  auto context = QV_TRY(ResurfaceContext::try_new(dto.source_id, dto.context_text, dto.context_kind));

  // Not wrapped in QV_TRY, because a missing provider must not end the command: its error text
  // goes into the unavailable selector and the evaluation still runs.
  auto provider = providers.load(settings, llm::LlmModelRole::Background);
  std::unique_ptr<ResurfaceRelevanceSelector> selector;
  if (provider) {
    selector = std::make_unique<LlmResurfaceRelevanceSelector>(std::move(*provider), llm::llm_locale(settings.locale));
  } else {
    selector = std::make_unique<UnavailableResurfaceRelevanceSelector>(provider.error().display());
  }

  // The clock is read once, so all ages and strengths in this evaluation are measured from the
  // same moment.
  const ResurfaceEvaluationRequest request{std::move(context), weights, settings.act_r_decay, kResurfaceTokenBudget,
                                           shared::system_clock().now()};
  return evaluate_resurface(request, stores.concepts, stores.relationships, stores.scores, stores.reference_logs,
                            *selector);
}

}  // namespace

shared::CommandResult<ResurfaceResult> evaluate_resurface_for_context(const ResurfaceContextDto& context,
                                                                      const settings::SettingsRuntimeState& settings,
                                                                      const llm::LlmProviderSource& providers,
                                                                      const ResurfaceStores& stores) {
  auto result = evaluate(context, settings, providers, stores);
  if (!result) return shared::command_error(result.error());
  return std::move(*result);
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the reply.
void to_json(nlohmann::ordered_json& json, const ResurfaceCandidate& candidate) {
  json = nlohmann::ordered_json::object();
  json["conceptId"] = candidate.concept_id;
  json["name"] = candidate.name;
  json["level"] = candidate.level;
  json["description"] = candidate.description;
  json["reason"] = candidate.reason;
  json["confidence"] = candidate.confidence;
  json["tags"] = candidate.tags;
}

void to_json(nlohmann::ordered_json& json, const ResurfaceResult& result) {
  json = nlohmann::ordered_json::object();
  // Created before the loop, so a result without candidates gives [] and not null.
  json["candidates"] = nlohmann::ordered_json::array();
  // The conversion finds the overload for ResurfaceCandidate through its namespace.
  for (const auto& candidate : result.candidates) json["candidates"].push_back(candidate);
  nlohmann::ordered_json metadata = nlohmann::ordered_json::object();
  metadata["llmCalled"] = result.metadata.llm_called;
  metadata["metadataPackTrimmed"] = result.metadata.metadata_pack_trimmed;
  // The key is present in every reply, with null when there is no reason.
  metadata["unavailableReason"] =
      result.metadata.unavailable_reason ? nlohmann::ordered_json(*result.metadata.unavailable_reason) : nullptr;
  json["metadata"] = std::move(metadata);
}

}  // namespace qv::resurfacing
