/*
 * Connects the revision-request commands to the settings, database, workspace and language model.
 * Creating, replying to and retrying a request each pass the command a launcher, which spawns a
 * processor for a thread id. The processor is handed a setup function that assembles its runtime
 * from a workspace root and a database, reading the settings when it is called. The two read
 * commands need only the database, and the start-up report only prints counts.
 */
#include "lib/revision_wiring.hpp"

#include "knowledge/application/apply_revision_request_handoff.hpp"
#include "knowledge/infrastructure/sqlite_concept_metadata_repository.hpp"
#include "lib/extraction_wiring.hpp"
#include "lib/scoring_wiring.hpp"
#include "lib/settings_wiring.hpp"
#include "revision/infrastructure/llm_revision_request_responder.hpp"
#include "revision/infrastructure/sqlite_revision_request_store.hpp"
#include "scoring/application/transaction_score_updater.hpp"
#include "shared/domain/diagnostics.hpp"
#include "workspace/application/workspace_schema_document.hpp"
#include "workspace/domain/schema_prompt_builder.hpp"
#include "workspace/infrastructure/markdown_concept_wiki_repository.hpp"

namespace qv::lib::revision_wiring {

namespace {

using workspace::WorkspaceSchemaSectionKind;

// Renders just three sections of the workspace schema: the description, the revision policy and
// the wiki's custom sections. An empty rendering becomes nullopt, so the responder can tell "no
// schema prompt" from a prompt with text.
std::optional<std::string> revision_schema_prompt(const std::optional<std::string>& schema_text) {
  auto rendered =
      workspace::SchemaPromptBuilder::from_workspace_schema(schema_text)
          .render({WorkspaceSchemaSectionKind::WorkspaceDescription, WorkspaceSchemaSectionKind::RevisionRequestPolicy,
                   WorkspaceSchemaSectionKind::WikiCustomSections});
  if (rendered.empty()) return std::nullopt;
  return rendered;
}

// A registered endpoints object wins over the configured ones, and the result is a copy, so the
// worker setup can own it.
llm::LlmApiEndpoints endpoints_of(platform::AppHandle& app) {
  if (auto endpoints = app.state().try_get<llm::LlmApiEndpoints>()) return *endpoints;
  return llm::LlmApiEndpoints::configured();
}

// Builds the function that starts a processor for one thread. The root and the dispatch state are
// captured by value and the setup and store factory through shared pointers, so the function does
// not depend on the caller's layout or dispatch references. The settings are the exception: the
// setup inside still refers to the caller's object.
revision::commands::RevisionProcessorLauncher launcher(
    platform::AppHandle& app, const workspace::WorkspaceLayout& layout, const settings::SettingsRuntimeState& settings,
    const revision::RevisionRequestProcessorDispatchState& dispatch) {
  auto setup = std::make_shared<const revision::RevisionWorkerSetup>(
      make_revision_worker_setup(settings, endpoints_of(app), registered_secret_store(app)));
  auto stores = std::make_shared<const revision::SqliteRevisionRequestStoreFactory>();
  return [root = layout.root(), setup, stores, dispatch](std::int64_t thread_id) {
    return revision::spawn_revision_request_processor(root, setup, stores, thread_id, dispatch);
  };
}

}  // namespace

// Returns a function and does no loading itself. Endpoints and secrets are moved into the provider
// loader, which the function owns, while the settings are captured by reference. Each call reads
// the settings afresh, so a worker set up after a change uses the new values. The first step that
// fails ends the call with its error, and no partial runtime is returned.
revision::RevisionWorkerSetup make_revision_worker_setup(const settings::SettingsRuntimeState& settings,
                                                         llm::LlmApiEndpoints endpoints,
                                                         std::shared_ptr<const settings::SettingsSecretStore> secrets) {
  return [&settings, load_provider = registry_extraction_provider_loader(std::move(endpoints), std::move(secrets))](
             const std::filesystem::path& root,
             const shared::AppDatabase& database) -> shared::Result<revision::RevisionWorkerRuntime> {
    // One copy of the settings feeds the scoring parameters, the provider and the locale, so a
    // save in the middle of the setup cannot mix old and new values.
    const auto copy = QV_TRY(settings.load());
    const auto scoring = QV_TRY(scoring::ScoringParameters::from_settings(
        copy.act_r_decay, copy.importance_weight_retrieval, copy.importance_weight_storage));
    auto provider = QV_TRY(load_provider(copy));
    const auto layout = QV_TRY(workspace::WorkspaceLayout::create(root));
    const auto schema_text = QV_TRY(workspace::load_workspace_schema_text(layout));
    const auto locale = llm::llm_locale(copy.locale);
    auto wiki = std::make_unique<workspace::MarkdownConceptWikiRepository>(layout.root());
    auto metadata = std::make_unique<knowledge::SqliteConceptMetadataRepository>(database);
    // The service is built on the objects behind both pointers, so this must come before they are
    // moved below. Moving a unique_ptr leaves its object at the same address, so what the service
    // refers to stays valid while the runtime owns both.
    auto knowledge = std::make_unique<knowledge::KnowledgeRevisionService>(*metadata, *wiki);
    return revision::RevisionWorkerRuntime{std::make_unique<revision::LlmRevisionRequestResponder>(
                                               std::move(provider), locale, revision_schema_prompt(schema_text)),
                                           std::move(wiki),
                                           scoring,
                                           locale,
                                           std::move(metadata),
                                           std::move(knowledge),
                                           std::make_unique<scoring::TransactionScoreUpdater>()};
  };
}

// The score updater and settings source are locals that live until the command returns. The
// launcher is passed along for the command to use with a thread id; nothing is spawned while it is
// being built.
shared::CommandResult<std::int64_t> create_revision_request(
    const std::string& concept_id, const std::string& body, platform::AppHandle& app,
    const shared::AppDatabase& database, const workspace::WorkspaceLayout& layout,
    const settings::SettingsRuntimeState& settings, const revision::RevisionRequestProcessorDispatchState& dispatch) {
  const scoring::TransactionScoreUpdater score_updater;
  const scoring_wiring::RuntimeScoringSettingsSource scoring(settings);
  return revision::commands::create_revision_request(concept_id, body, database, scoring, score_updater,
                                                     launcher(app, layout, settings, dispatch));
}

shared::CommandResult<void> reply_revision_request(std::int64_t thread_id, const std::string& body,
                                                   platform::AppHandle& app, const shared::AppDatabase& database,
                                                   const workspace::WorkspaceLayout& layout,
                                                   const settings::SettingsRuntimeState& settings,
                                                   const revision::RevisionRequestProcessorDispatchState& dispatch) {
  const scoring::TransactionScoreUpdater score_updater;
  const scoring_wiring::RuntimeScoringSettingsSource scoring(settings);
  return revision::commands::reply_revision_request(thread_id, body, database, scoring, score_updater,
                                                    launcher(app, layout, settings, dispatch));
}

// Takes no scoring objects, unlike creating and replying. The dispatch state goes in twice:
// directly to the command, and as a copy inside the launcher for the processor.
shared::CommandResult<bool> retry_revision_request_thread(
    std::int64_t thread_id, platform::AppHandle& app, const shared::AppDatabase& database,
    const workspace::WorkspaceLayout& layout, const settings::SettingsRuntimeState& settings,
    const revision::RevisionRequestProcessorDispatchState& dispatch) {
  return revision::commands::retry_revision_request_thread(thread_id, database, dispatch,
                                                           launcher(app, layout, settings, dispatch));
}

// Each count is tested on its own and zero prints nothing: 2 recovered claims and 0 failed threads
// give one line, and two zeros give none.
void report_revision_startup_recovery(const revision::commands::RevisionStartupRecovery& recovery) {
  if (recovery.recovered_claims > 0) {
    shared::report("recovered {} stale revision request apply claim(s) during startup",
                   static_cast<long long>(recovery.recovered_claims));
  }
  if (recovery.failed_threads > 0) {
    shared::report("marked {} interrupted revision request thread(s) failed during startup",
                   static_cast<long long>(recovery.failed_threads));
  }
}

shared::CommandResult<std::vector<revision::commands::RevisionRequestThreadSummaryDto>> list_revision_request_threads(
    const std::string& concept_id, const shared::AppDatabase& database) {
  const knowledge::SqliteConceptMetadataRepository metadata(database);
  return revision::commands::list_revision_request_threads(concept_id, database, metadata);
}

shared::CommandResult<revision::commands::RevisionRequestThreadDto> fetch_revision_request_thread(
    std::int64_t thread_id, const shared::AppDatabase& database) {
  const knowledge::SqliteConceptMetadataRepository metadata(database);
  return revision::commands::fetch_revision_request_thread(thread_id, database, metadata);
}

}  // namespace qv::lib::revision_wiring
