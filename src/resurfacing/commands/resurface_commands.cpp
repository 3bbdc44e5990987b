#include "resurfacing/commands/resurface_commands.hpp"

#include <cmath>
#include <memory>

#include "knowledge/infrastructure/sqlite_concept_metadata_repository.hpp"
#include "knowledge/infrastructure/sqlite_concept_relationship_repository.hpp"
#include "llm/application/provider_registry.hpp"
#include "resurfacing/application/evaluate_resurface.hpp"
#include "resurfacing/infrastructure/relevance_selectors.hpp"
#include "scoring/infrastructure/sqlite_concept_score_repository.hpp"
#include "scoring/infrastructure/sqlite_reference_log_repository.hpp"
#include "settings/application/settings_runtime_state.hpp"
#include "settings/infrastructure/keyring_secret_store.hpp"
#include "shared/infrastructure/app_database.hpp"

namespace qv::resurfacing {

namespace {

shared::Result<ResurfaceResult> evaluate(const ResurfaceContextDto& dto, platform::AppHandle& app) {
  const auto database = app.state().try_get<shared::AppDatabase>();
  const auto settings_state = app.state().try_get<settings::SettingsRuntimeState>();
  if (!database || !settings_state) {
    return std::unexpected(shared::DomainError::infrastructure("application state is not registered"));
  }
  const auto settings = QV_TRY(settings_state->load());
  if (!std::isfinite(settings.act_r_decay) || settings.act_r_decay <= 0.0) {
    return std::unexpected(shared::DomainError::validation("act-r decay must be a finite positive number"));
  }
  auto weights = QV_TRY(
      scoring::ImportanceWeights::try_new(settings.importance_weight_retrieval, settings.importance_weight_storage));
  auto context = QV_TRY(ResurfaceContext::try_new(dto.source_id, dto.context_text, dto.context_kind));

  const auto endpoints = app.state().try_get<llm::LlmApiEndpoints>();
  llm::LlmProviderLoadRequest load;
  if (const auto& model = settings.background_model.custom_value()) load.model = model->value();
  if (const auto& effort = settings.background_effort.custom_value()) load.effort = effort->value();
  load.claude_code_cli_executable_path = settings.claude_code_cli_executable_path;
  load.codex_cli_executable_path = settings.codex_cli_executable_path;
  load.endpoints = endpoints ? *endpoints : llm::LlmApiEndpoints::configured();
  auto provider = llm::provider_descriptor(settings.provider).load(settings::KeyringSecretStore(), load);
  std::unique_ptr<ResurfaceRelevanceSelector> selector;
  if (provider) {
    selector = std::make_unique<LlmResurfaceRelevanceSelector>(std::move(*provider), llm::llm_locale(settings.locale));
  } else {
    selector = std::make_unique<UnavailableResurfaceRelevanceSelector>(provider.error().display());
  }

  const ResurfaceEvaluationRequest request{std::move(context), weights, settings.act_r_decay, kResurfaceTokenBudget,
                                           shared::Timestamp::now()};
  const knowledge::SqliteConceptMetadataRepository concepts(*database);
  const knowledge::SqliteConceptRelationshipRepository relationships(*database);
  const scoring::SqliteConceptScoreRepository scores(*database);
  const scoring::SqliteReferenceLogRepository reference_logs(*database);
  return evaluate_resurface(request, concepts, relationships, scores, reference_logs, *selector);
}

}  // namespace

shared::CommandResult<ResurfaceResult> evaluate_resurface_on_blocking_thread(const ResurfaceContextDto& context,
                                                                             platform::AppHandle& app) {
  auto result = evaluate(context, app);
  if (!result) return shared::command_error(result.error());
  return std::move(*result);
}

}  // namespace qv::resurfacing
