/*
 * Runs one resurfacing evaluation with the objects registered in the application state. It looks
 * up the database and settings, builds four repositories on that one database and a provider
 * source from the secret store and endpoints, then returns what the resurfacing command gives
 * back.
 */
#include "lib/resurfacing_wiring.hpp"

#include "knowledge/infrastructure/sqlite_concept_metadata_repository.hpp"
#include "knowledge/infrastructure/sqlite_concept_relationship_repository.hpp"
#include "lib/settings_wiring.hpp"
#include "llm/application/provider_registry.hpp"
#include "scoring/infrastructure/sqlite_concept_score_repository.hpp"
#include "scoring/infrastructure/sqlite_reference_log_repository.hpp"
#include "shared/infrastructure/app_database.hpp"

namespace qv::lib {

shared::CommandResult<resurfacing::ResurfaceResult> evaluate_resurface_on_blocking_thread(
    const resurfacing::ResurfaceContextDto& context, platform::AppHandle& app) {
  const auto database = app.state().try_get<shared::AppDatabase>();
  const auto settings = app.state().try_get<settings::SettingsRuntimeState>();
  // Both objects are required: if either is missing, the call ends here with an infrastructure
  // error, before a repository is built on a null database.
  if (!database || !settings) {
    return shared::command_error(shared::DomainError::infrastructure("application state is not registered"));
  }
  const auto endpoints = app.state().try_get<llm::LlmApiEndpoints>();
  const knowledge::SqliteConceptMetadataRepository concepts(*database);
  const knowledge::SqliteConceptRelationshipRepository relationships(*database);
  const scoring::SqliteConceptScoreRepository scores(*database);
  const scoring::SqliteReferenceLogRepository reference_logs(*database);
  // Endpoints are optional, unlike the database and settings: without a registered object the
  // configured ones are used.
  const llm::RegistryLlmProviderSource providers(*registered_secret_store(app),
                                                 endpoints ? *endpoints : llm::LlmApiEndpoints::configured());
  return resurfacing::evaluate_resurface_for_context(context, *settings, providers,
                                                     {concepts, relationships, scores, reference_logs});
}

}  // namespace qv::lib
