#pragma once

// Concept extraction over the program's concrete stores: the entry the
// post-save worker and the source-scoped trigger run, the trigger command with
// its worker thread, and the dream's pending-source step.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dream/domain/pending_extraction_step.hpp"
#include "extraction/application/extract_concepts.hpp"
#include "extraction/commands/source_scoped_extraction_dto.hpp"
#include "ingest/domain/concept_extraction_port.hpp"
#include "ingest/domain/source_scoped_extraction_dispatch_state.hpp"
#include "llm/application/provider_registry.hpp"
#include "platform/shell/app_handle.hpp"
#include "settings/domain/settings_runtime_state.hpp"
#include "settings/domain/settings_secret_store.hpp"
#include "shared/commands/command_result.hpp"
#include "shared/infrastructure/app_database.hpp"
#include "workspace/domain/workspace_layout.hpp"

namespace qv::lib {

// The policy sections an extraction prompt quotes, and the custom wiki
// sections of the workspace (the locale template's when it declares none).
extraction::ExtractionSchemaPolicy extraction_schema_policy(const std::optional<std::string>& schema_text);

// Builds the provider of a run from the settings copy.
using ExtractionProviderLoader =
    std::function<shared::Result<std::unique_ptr<llm::LlmProvider>>(const settings::PersistedSettingsConfig&)>;

// The settings' provider through the registry, with the keys of the store and the
// endpoints given.
ExtractionProviderLoader registry_extraction_provider_loader(
    llm::LlmApiEndpoints endpoints, std::shared_ptr<const settings::SettingsSecretStore> secrets);

// The extraction of one source with the settings copy it was made with: a
// session holds the workspace's database handle it opened, and every store is
// built on it and the workspace for one run alone.
std::shared_ptr<const ingest::ConceptExtractionPort> make_concept_extraction(settings::PersistedSettingsConfig settings,
                                                                             ExtractionProviderLoader load_provider);
// The same with the endpoints the application registered (the configured ones otherwise).
std::shared_ptr<const ingest::ConceptExtractionPort> make_concept_extraction(
    platform::AppHandle& app, settings::PersistedSettingsConfig settings);

// What a source-scoped worker is handed.
struct SourceScopedExtractionOrder {
  std::string source_id;
  ingest::DataSourceUpdateTrigger trigger = ingest::DataSourceUpdateTrigger::Explicit;
  std::filesystem::path workspace_root;
  std::shared_ptr<const ingest::ConceptExtractionPort> extraction;
  shared::EventSink* events = nullptr;
};

// The worker's body: its events, one run on a database handle of its own, the
// id released before the outcome's events are sent.
void run_source_scoped_concept_extraction_worker(
    const SourceScopedExtractionOrder& order, std::optional<ingest::SourceScopedExtractionDispatchState::Claim> claim);

// How the command starts a worker thread; a test may make it fail.
using SourceScopedWorkerSpawner = std::function<void(std::function<void()>)>;
void spawn_source_scoped_worker_thread(std::function<void()> body);

shared::CommandResult<extraction::RunConceptExtractionForSourceResponseDto>
run_trigger_source_scoped_concept_extraction(
    const extraction::RunConceptExtractionForSourceRequestDto& request, shared::EventSink& events,
    const workspace::WorkspaceLayout& layout, const ingest::SourceScopedExtractionDispatchState& dispatch,
    const settings::SettingsRuntimeState& settings,
    const std::function<std::shared_ptr<const ingest::ConceptExtractionPort>(settings::PersistedSettingsConfig)>&
        make_extraction,
    const SourceScopedWorkerSpawner& spawn);

shared::CommandResult<extraction::RunConceptExtractionForSourceResponseDto>
trigger_source_scoped_concept_extraction_command(const extraction::RunConceptExtractionForSourceRequestDto& request,
                                                 platform::AppHandle& app, const workspace::WorkspaceLayout& layout,
                                                 const ingest::SourceScopedExtractionDispatchState& dispatch,
                                                 const settings::SettingsRuntimeState& settings);

// The dream's pending-source step over the dream pass's database, with the
// run's one provider and the policy text read before its first step.
std::unique_ptr<dream::PendingExtractionStep> make_pending_extraction_step(
    workspace::WorkspaceLayout layout, const shared::AppDatabase& database, settings::PersistedSettingsConfig settings,
    llm::LlmProvider& provider, std::optional<std::string> schema_text,
    ingest::SourceScopedExtractionDispatchState dispatch);

}  // namespace qv::lib
