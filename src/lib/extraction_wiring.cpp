/*
 * Assembles concept extraction from the real stores, settings and provider, and runs it by two
 * routes. For a single source, the trigger command checks the request, claims the source id and
 * starts a background worker, which opens a session with a database handle of its own, runs the
 * extraction and emits events. For the dream, a step processes the pending sources in one batch on
 * the caller's database and provider. Both routes build the same set of stores and the same schema
 * policy. The claim is taken before the worker starts and given up before its final events, so one
 * source is not extracted twice at once by this route.
 */
#include "lib/extraction_wiring.hpp"

#include <cmath>
#include <system_error>

#include "extraction/application/process_pending_extractions.hpp"
#include "extraction/application/source_scoped_extraction.hpp"
#include "ingest/application/post_save_extraction.hpp"
#include "ingest/application/source_scoped_extraction_event.hpp"
#include "ingest/infrastructure/sqlite_data_source_repository.hpp"
#include "knowledge/infrastructure/sqlite_annotation_repository.hpp"
#include "knowledge/infrastructure/sqlite_concept_alias_repository.hpp"
#include "knowledge/infrastructure/sqlite_concept_metadata_repository.hpp"
#include "knowledge/infrastructure/sqlite_concept_relationship_repository.hpp"
#include "knowledge/infrastructure/sqlite_prompt_concept_catalog.hpp"
#include "lib/knowledge_scoring.hpp"
#include "lib/settings_wiring.hpp"
#include "llm/application/provider_registry.hpp"
#include "shared/application/pipeline_job_status_event.hpp"
#include "shared/domain/clock.hpp"
#include "shared/domain/diagnostics.hpp"
#include "shared/domain/workspace_files.hpp"
#include "shared/infrastructure/background_thread.hpp"
#include "workspace/application/workspace_schema_document.hpp"
#include "workspace/domain/schema_prompt_builder.hpp"
#include "workspace/infrastructure/markdown_concept_wiki_repository.hpp"
#include "workspace/infrastructure/markdown_imported_file_repository.hpp"
#include "workspace/infrastructure/markdown_journal_entry_repository.hpp"
#include "workspace/infrastructure/markdown_web_snapshot_repository.hpp"

namespace qv::lib {

namespace {

using workspace::WorkspaceSchemaSectionKind;

// Turns the settings into a recorder, refusing a decay that is not finite or not above zero before
// any parameters are built. NaN would slip past the comparison alone, since NaN <= 0.0 is false,
// so isfinite has to be tested as well.
shared::Result<std::unique_ptr<knowledge::ScoringEventRecorder>> scoring_recorder(
    const settings::PersistedSettingsConfig& settings) {
  if (!std::isfinite(settings.act_r_decay) || settings.act_r_decay <= 0.0) {
    return std::unexpected(shared::DomainError::validation("act-r decay must be a finite positive number"));
  }
  const auto parameters = QV_TRY(scoring::ScoringParameters::from_settings(
      settings.act_r_decay, settings.importance_weight_retrieval, settings.importance_weight_storage));
  return make_knowledge_scoring_event_recorder(parameters);
}

// The concrete stores of one run, on one database and one workspace.
struct ExtractionStores {
  // The first six stores work on the database and the last four on files under root. Both must
  // describe the same workspace, or records and pages would not match.
  explicit ExtractionStores(const std::filesystem::path& root, const shared::AppDatabase& database)
      : data_sources(database),
        metadata(database),
        relationships(database),
        annotations(database),
        aliases(database),
        prompt_concepts(database),
        journal_entries(root),
        imported_files(root),
        web_snapshots(root),
        wiki(root) {}

  // Pass the same root the stores were constructed with: the three repositories already read from
  // that one, and the bundle carries the argument beside them. Keep this object alive while the
  // bundle is in use.
  extraction::PendingSourceReaders readers(const std::filesystem::path& root) const {
    return {journal_entries, imported_files, web_snapshots, root};
  }
  extraction::ExtractionRepositories repositories() const {
    return {wiki, metadata, annotations, relationships, aliases, prompt_concepts};
  }

  ingest::SqliteDataSourceRepository data_sources;
  knowledge::SqliteConceptMetadataRepository metadata;
  knowledge::SqliteConceptRelationshipRepository relationships;
  knowledge::SqliteAnnotationRepository annotations;
  knowledge::SqliteConceptAliasRepository aliases;
  knowledge::SqlitePromptConceptCatalog prompt_concepts;
  workspace::MarkdownJournalEntryRepository journal_entries;
  workspace::MarkdownImportedFileRepository imported_files;
  workspace::MarkdownWebSnapshotRepository web_snapshots;
  workspace::MarkdownConceptWikiRepository wiki;
};

// The runs of one session, on the database handle it opened.
class SourceConceptExtractionSession final : public ingest::ConceptExtractionSession {
 public:
  SourceConceptExtractionSession(std::filesystem::path workspace_root, shared::AppDatabase database,
                                 settings::PersistedSettingsConfig settings, ExtractionProviderLoader load_provider)
      : workspace_root_(std::move(workspace_root)),
        database_(std::move(database)),
        settings_(std::move(settings)),
        load_provider_(std::move(load_provider)) {}

  // Builds the stores, the layout and the policy anew for each run, so an edited workspace schema
  // takes effect on the next run even within the same session. The settings stay those the session
  // was opened with.
  shared::Result<ingest::RunConceptExtractionForSourceResponse> run_for_source(
      const ingest::RunConceptExtractionForSourceRequest& request, shared::Timestamp now) const override {
    // Called for its check alone, since the parsed value is dropped and the request goes on
    // unchanged. A bad id is refused before any file is read.
    QV_TRY(extraction::parse_source_scoped_source_id(request.source_id));
    const auto layout = QV_TRY(workspace::WorkspaceLayout::create(workspace_root_));
    const ExtractionStores stores(layout.root(), database_);
    const auto schema_text = QV_TRY(workspace::load_workspace_schema_text(layout));
    const extraction::ConceptExtractionRunServices services{
        stores.data_sources,
        stores.readers(layout.root()),
        stores.repositories(),
        database_,
        extraction_schema_policy(schema_text),
        [this]() -> shared::Result<extraction::LoadedConceptExtractionRuntime> {
          // Runs only when the extraction asks for its runtime, so a run that ends earlier loads
          // no provider. The scoring settings are checked first, so an invalid decay is reported
          // without loading a provider either.
          extraction::LoadedConceptExtractionRuntime runtime;
          runtime.scoring = QV_TRY(scoring_recorder(settings_));
          runtime.provider = QV_TRY(load_provider_(settings_));
          runtime.locale = llm::llm_locale(settings_.locale);
          return runtime;
        },
        ingest::mark_processed_with_connection,
    };
    return extraction::run_concept_extraction_for_source_with_services(request, services, now);
  }

 private:
  std::filesystem::path workspace_root_;
  shared::AppDatabase database_;
  settings::PersistedSettingsConfig settings_;
  ExtractionProviderLoader load_provider_;
};

// Holds a settings snapshot and a loader, and opens sessions from them. A later change to the
// settings does not reach this object; the trigger command builds a new one for each order.
class SourceConceptExtraction final : public ingest::ConceptExtractionPort {
 public:
  SourceConceptExtraction(settings::PersistedSettingsConfig settings, ExtractionProviderLoader load_provider)
      : settings_(std::move(settings)), load_provider_(std::move(load_provider)) {}

  shared::Result<std::unique_ptr<const ingest::ConceptExtractionSession>> open(
      const std::filesystem::path& workspace_root) const override {
    // Every session gets a handle of its own, opened by the thread that calls open. The background
    // worker therefore does not depend on a handle owned by the command that started it.
    auto database = QV_TRY(shared::AppDatabase::initialize(shared::workspace_database_file(workspace_root)));
    return std::make_unique<const SourceConceptExtractionSession>(workspace_root, std::move(database), settings_,
                                                                  load_provider_);
  }

 private:
  settings::PersistedSettingsConfig settings_;
  ExtractionProviderLoader load_provider_;
};

// Decides whether a worker also reports as a pipeline job. Explicit becomes Manual and Idle
// becomes Save; Dream gives no value, and the worker then emits only the source-scoped events.
std::optional<shared::PipelineJobTrigger> pipeline_trigger(ingest::DataSourceUpdateTrigger trigger) {
  switch (trigger) {
    case ingest::DataSourceUpdateTrigger::Explicit:
      return shared::PipelineJobTrigger::Manual;
    case ingest::DataSourceUpdateTrigger::Idle:
      return shared::PipelineJobTrigger::Save;
    case ingest::DataSourceUpdateTrigger::Dream:
      break;
  }
  return std::nullopt;
}

std::string id_list(const std::vector<std::string>& ids) {
  return extraction::quoted_id_list(ids);
}

// Processes the pending sources for one dream. It keeps its own copies of the layout, the settings
// and the schema text but borrows the database and the provider, which must both outlive the step.
class PendingExtractionStepImpl final : public dream::PendingExtractionStep {
 public:
  PendingExtractionStepImpl(workspace::WorkspaceLayout layout, const shared::AppDatabase& database,
                            settings::PersistedSettingsConfig settings, llm::LlmProvider& provider,
                            std::optional<std::string> schema_text,
                            ingest::SourceScopedExtractionDispatchState dispatch)
      : layout_(std::move(layout)),
        database_(database),
        settings_(std::move(settings)),
        provider_(provider),
        schema_text_(std::move(schema_text)),
        dispatch_(std::move(dispatch)) {}

  shared::Result<dream::PendingExtractionStepOutcome> process_pending_sources(shared::Timestamp run_at) override {
    const ExtractionStores stores(layout_.root(), database_);
    const extraction::PendingExtractionBatchServices services{stores.data_sources, stores.readers(layout_.root()),
                                                              provider_, stores.repositories(), dispatch_};
    // A problem with the batch as a whole returns through QV_TRY. Sources that fail one by one
    // arrive in failed_source_ids, next to the processed ones and those skipped for cooldown, so
    // the step can succeed while some sources failed.
    auto outcome = QV_TRY(extraction::process_pending_concept_extractions_at(
        ingest::DataSourceUpdateTrigger::Dream, std::nullopt, services, extraction_schema_policy(schema_text_),
        llm::llm_locale(settings_.locale), run_at));
    return dream::PendingExtractionStepOutcome{std::move(outcome.processed_source_ids),
                                               std::move(outcome.cooldown_skipped_source_ids),
                                               std::move(outcome.failed_source_ids)};
  }

 private:
  workspace::WorkspaceLayout layout_;
  const shared::AppDatabase& database_;
  settings::PersistedSettingsConfig settings_;
  llm::LlmProvider& provider_;
  std::optional<std::string> schema_text_;
  ingest::SourceScopedExtractionDispatchState dispatch_;
};

}  // namespace

// The policy sections an extraction prompt quotes, and the custom wiki
// sections of the workspace (the locale template's when it declares none).
extraction::ExtractionSchemaPolicy extraction_schema_policy(const std::optional<std::string>& schema_text) {
  const auto builder = workspace::SchemaPromptBuilder::from_workspace_schema(schema_text);
  extraction::ExtractionSchemaPolicy policy;
  policy.policy_text = builder.render({
      WorkspaceSchemaSectionKind::WorkspaceDescription,
      WorkspaceSchemaSectionKind::ConceptExtractionPolicy,
      WorkspaceSchemaSectionKind::LevelJudgmentPolicy,
      WorkspaceSchemaSectionKind::RelationshipPolicy,
      WorkspaceSchemaSectionKind::DuplicateJudgmentPolicy,
      WorkspaceSchemaSectionKind::WikiCustomSections,
  });
  const auto& workspace = builder.workspace_sections().custom_sections();
  // The choice is all or nothing, and the two lists are never merged. If the workspace declares
  // only A while the template has B and C, the headings are just A; with no custom section in the
  // workspace they are B and C.
  const auto& sections = workspace.empty() ? builder.template_sections().custom_sections() : workspace;
  for (const auto& section : sections) policy.custom_section_headings.push_back(section.heading);
  return policy;
}

// Returns a loader that owns its endpoints and shares ownership of the secret store, so it can
// outlive the caller and be used on another thread. Each call makes a fresh provider from the
// settings passed to that call.
ExtractionProviderLoader registry_extraction_provider_loader(
    llm::LlmApiEndpoints endpoints, std::shared_ptr<const settings::SettingsSecretStore> secrets) {
  return [endpoints = std::move(endpoints), secrets = std::move(secrets)](
             const settings::PersistedSettingsConfig& settings) -> shared::Result<std::unique_ptr<llm::LlmProvider>> {
    const auto& descriptor = llm::provider_descriptor(settings.provider);
    llm::LlmProviderLoadRequest request;
    // Model and effort are set only when the settings hold a custom value. Otherwise the request
    // keeps its defaults and the choice is left to the descriptor's load.
    if (const auto& model = settings.background_model.custom_value()) request.model = model->value();
    if (const auto& effort = settings.background_effort.custom_value()) request.effort = effort->value();
    request.claude_code_cli_executable_path = settings.claude_code_cli_executable_path;
    request.codex_cli_executable_path = settings.codex_cli_executable_path;
    // Copied and not moved, because the loader may be called again and needs its endpoints each
    // time.
    request.endpoints = endpoints;
    return descriptor.load(*secrets, request);
  };
}

std::shared_ptr<const ingest::ConceptExtractionPort> make_concept_extraction(settings::PersistedSettingsConfig settings,
                                                                             ExtractionProviderLoader load_provider) {
  return std::make_shared<const SourceConceptExtraction>(std::move(settings), std::move(load_provider));
}

std::shared_ptr<const ingest::ConceptExtractionPort> make_concept_extraction(
    platform::AppHandle& app, settings::PersistedSettingsConfig settings) {
  // Endpoints registered with the app take precedence over the configured ones. They and the
  // secret store are looked up here, on the calling thread, so the loader that runs later needs no
  // app handle.
  auto endpoints = app.state().try_get<llm::LlmApiEndpoints>();
  return make_concept_extraction(std::move(settings), registry_extraction_provider_loader(
                                                          endpoints ? *endpoints : llm::LlmApiEndpoints::configured(),
                                                          registered_secret_store(app)));
}

// Runs one order from start to finish: started events, session, extraction, release of the claim,
// then a completed or failed event. A null events pointer keeps the run silent apart from
// diagnostics. Failures do not come back to a caller, since the worker returns nothing; they show
// only as a log line or an event carrying an error code.
void run_source_scoped_concept_extraction_worker(
    const SourceScopedExtractionOrder& order, std::optional<ingest::SourceScopedExtractionDispatchState::Claim> claim) {
  const std::string job_id = ingest::post_save_extraction_job_id(order.source_id);
  const auto trigger = pipeline_trigger(order.trigger);
  using shared::PipelineJobKind;
  using shared::PipelineJobStatusEventDto;
  using Event = ingest::SourceScopedConceptExtractionEventDto;
  if (order.events != nullptr) {
    if (trigger) {
      shared::emit_pipeline_job_status_event(
          *order.events, PipelineJobStatusEventDto::started(job_id, PipelineJobKind::ConceptExtraction, *trigger));
    }
    // Sent for any trigger, after the pipeline event where there is one. The final events keep the
    // same order.
    ingest::emit_source_scoped_extraction_event(*order.events, Event::started(order.source_id));
  }
  const auto database_path = shared::workspace_database_file(order.workspace_root);
  const auto trigger_name = ingest::debug_name(order.trigger);
  shared::report("[source-scoped-extraction] worker spawned source_id={} trigger={} db={}", order.source_id,
                 trigger_name, database_path.string());

  std::optional<ingest::RunConceptExtractionForSourceResponse> response;
  // The fallback code for a body that stops without recording a result. If an exception ends the
  // guarded block, response stays empty and this code goes out with the failed event.
  std::string error_code = "infrastructure.unexpected";
  // The session is local to this lambda, so it is destroyed before the claim is given up below.
  // The next worker for the same source starts after this one has let go of its session.
  shared::run_guarded("source-extract", [&] {
    auto session = order.extraction->open(order.workspace_root);
    if (!session) {
      error_code = shared::sanitize_domain_error(session.error());
      return;
    }
    shared::report("[source-scoped-extraction] worker database ready source_id={}", order.source_id);
    auto ran = (*session)->run_for_source({order.source_id, order.trigger}, shared::system_clock().now());
    if (ran) {
      response = std::move(*ran);
    } else {
      // The full error text goes to the diagnostics, while the events carry only the sanitized
      // code.
      shared::report("[source-scoped-extraction] worker failed source_id={} error={}", order.source_id,
                     ran.error().display());
      error_code = shared::sanitize_domain_error(ran.error());
    }
  });
  // Released before the final events, so a listener that answers completed or failed by triggering
  // the same source again is not told that it is still running. It happens on success and failure
  // alike.
  claim.reset();

  if (!response) {
    if (order.events == nullptr) return;
    if (trigger) {
      shared::emit_pipeline_job_status_event(
          *order.events,
          PipelineJobStatusEventDto::failed(job_id, PipelineJobKind::ConceptExtraction, *trigger, error_code));
    }
    ingest::emit_source_scoped_extraction_event(*order.events, Event::failed(order.source_id, error_code));
    return;
  }
  shared::report("[source-scoped-extraction] worker completed source_id={}", order.source_id);
  if (order.events == nullptr) return;
  if (trigger) {
    shared::emit_pipeline_job_status_event(
        *order.events, PipelineJobStatusEventDto::completed(job_id, PipelineJobKind::ConceptExtraction, *trigger));
  }
  ingest::emit_source_scoped_extraction_event(*order.events, Event::completed(*response, order.source_id));
}

// The thread is detached and nobody joins it, so body must own or share whatever it uses, or refer
// only to things that outlive it.
void spawn_source_scoped_worker_thread(std::function<void()> body) {
  shared::spawn_detached("source-extract", std::move(body));
}

// Validates and claims on the calling thread, then leaves the extraction to the spawned worker. A
// returned reply means the request was accepted or was already running, not that the extraction
// succeeded; that is known only from the events. The events sink is kept by address in the order,
// so it must outlive the worker.
shared::CommandResult<extraction::RunConceptExtractionForSourceResponseDto>
run_trigger_source_scoped_concept_extraction(
    const extraction::RunConceptExtractionForSourceRequestDto& request, shared::EventSink& events,
    const workspace::WorkspaceLayout& layout, const ingest::SourceScopedExtractionDispatchState& dispatch,
    const settings::SettingsRuntimeState& settings,
    const std::function<std::shared_ptr<const ingest::ConceptExtractionPort>(settings::PersistedSettingsConfig)>&
        make_extraction,
    const SourceScopedWorkerSpawner& spawn) {
  // The worker uses this copy, so settings changed after the request do not affect a run already
  // ordered. Settings that cannot be loaded end the command before the source id is looked at.
  auto copy = settings.load();
  if (!copy) return std::unexpected(shared::sanitize_domain_error(copy.error()));
  const auto trigger_name = ingest::debug_name(request.trigger);
  shared::report("[source-scoped-extraction] enqueue requested source_id={} trigger={}", request.source_id,
                 trigger_name);
  auto source_id = extraction::parse_source_scoped_source_id(request.source_id);
  if (!source_id) return std::unexpected(std::string("validation.source_id.empty"));

  auto claim = dispatch.try_claim(*source_id);
  // No claim means another run holds this id. That is a normal reply and not an error: the id is
  // reported as already running and no worker is started. For two quick requests on one source,
  // the first is enqueued and the second gets this answer.
  auto reply = extraction::RunConceptExtractionForSourceResponseDto::from_dispatch_decision(*source_id, !claim);
  if (claim) {
    auto order = std::make_shared<SourceScopedExtractionOrder>(SourceScopedExtractionOrder{
        *source_id, request.trigger, layout.root(), make_extraction(std::move(*copy)), &events});
    // The claim travels with the thread; a thread that cannot start drops it
    // here at once, so the id is not left blocked.
    auto held = std::make_shared<std::optional<ingest::SourceScopedExtractionDispatchState::Claim>>(std::move(claim));
    try {
      // std::function needs a copyable body, so the order and the claim travel in shared pointers.
      // Sharing the claim also lets the catch block below reach it after spawn has thrown.
      spawn([order, held] { run_source_scoped_concept_extraction_worker(*order, std::move(*held)); });
    } catch (const std::exception& error) {
      held->reset();
      shared::report("[source-scoped-extraction] worker could not start source_id={}: {}", source_id->c_str(),
                     error.what());
      // The reply built above is dropped here, as it would report the source as enqueued although
      // no worker exists.
      return std::unexpected(std::string("infrastructure.unexpected"));
    }
  }
  // Reached both for a new order and for an id already running; the lists show which it was. A
  // failed start has returned before this.
  shared::report(
      "[source-scoped-extraction] enqueue result enqueued={} already_running={} processed={} cooldown_skipped={}",
      id_list(reply.response.enqueued_source_ids), id_list(reply.response.already_running_source_ids),
      id_list(reply.response.processed_source_ids), id_list(reply.response.cooldown_skipped_source_ids));
  return reply;
}

shared::CommandResult<extraction::RunConceptExtractionForSourceResponseDto>
trigger_source_scoped_concept_extraction_command(const extraction::RunConceptExtractionForSourceRequestDto& request,
                                                 platform::AppHandle& app, const workspace::WorkspaceLayout& layout,
                                                 const ingest::SourceScopedExtractionDispatchState& dispatch,
                                                 const settings::SettingsRuntimeState& settings) {
  // The lambda may capture app by reference because the extraction is built during this call,
  // before the worker starts. The app also serves as the event sink, and the worker goes on using
  // it after the command has returned.
  return run_trigger_source_scoped_concept_extraction(
      request, app, layout, dispatch, settings,
      [&app](settings::PersistedSettingsConfig copy) { return make_concept_extraction(app, std::move(copy)); },
      spawn_source_scoped_worker_thread);
}

// Hands the copies over and keeps references to the database and the provider, so the returned
// step must not be used after either is gone. The schema text is taken by value, which lets the
// dream use its own copy afterwards.
std::unique_ptr<dream::PendingExtractionStep> make_pending_extraction_step(
    workspace::WorkspaceLayout layout, const shared::AppDatabase& database, settings::PersistedSettingsConfig settings,
    llm::LlmProvider& provider, std::optional<std::string> schema_text,
    ingest::SourceScopedExtractionDispatchState dispatch) {
  return std::make_unique<PendingExtractionStepImpl>(std::move(layout), database, std::move(settings), provider,
                                                     std::move(schema_text), std::move(dispatch));
}

}  // namespace qv::lib
