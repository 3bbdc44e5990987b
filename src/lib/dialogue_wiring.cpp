/*
 * Supplies the dialogue area with stores, providers and concept extraction from the other areas,
 * for answering a query and for ingesting conversation logs. Both paths use the same factory for
 * log extraction, so a log is treated alike whichever path reaches it. A query takes its services
 * from the application state, while the ingest run gets its settings, provider loader and dispatch
 * state from the caller and puts off building the provider until a log needs it. Much is held by
 * reference, so the objects passed in must outlive the adapters built on them.
 */
#include "lib/dialogue_wiring.hpp"

#include "dialogue/commands/conversation_log_runners.hpp"
#include "dialogue/commands/submit_query.hpp"
#include "dialogue/infrastructure/sqlite_conversation_log_repository.hpp"
#include "dialogue/infrastructure/sqlite_session_repository.hpp"
#include "extraction/application/extract_concepts.hpp"
#include "ingest/infrastructure/sqlite_data_source_repository.hpp"
#include "knowledge/infrastructure/sqlite_annotation_repository.hpp"
#include "knowledge/infrastructure/sqlite_concept_alias_repository.hpp"
#include "knowledge/infrastructure/sqlite_concept_metadata_repository.hpp"
#include "knowledge/infrastructure/sqlite_concept_relationship_repository.hpp"
#include "knowledge/infrastructure/sqlite_prompt_concept_catalog.hpp"
#include "lib/filesystem_mentioned_source_repository.hpp"
#include "lib/knowledge_scoring.hpp"
#include "lib/settings_wiring.hpp"
#include "llm/application/provider_registry.hpp"
#include "llm/infrastructure/ipc_llm_stream_channel.hpp"
#include "scoring/application/transaction_score_updater.hpp"
#include "scoring/infrastructure/sqlite_concept_score_repository.hpp"
#include "workspace/application/workspace_schema_document.hpp"
#include "workspace/infrastructure/markdown_concept_wiki_repository.hpp"

namespace qv::lib::dialogue_wiring {

namespace {

// A provider that is built the first time a pending log needs it.
class DeferredProvider final : public llm::LlmProvider {
 public:
  // Nothing is loaded here. Loader and settings are kept as references, so both must stay alive
  // until the last request, not just until construction.
  DeferredProvider(const ExtractionProviderLoader& load, const settings::PersistedSettingsConfig& settings)
      : load_(load), settings_(settings) {}

  // Answered from the settings alone, so the kind is known before loading and also after a failed
  // load, where ensure_loaded needs it for its error.
  llm::LlmProviderKind provider_kind() const override { return llm::provider_descriptor(settings_.provider).kind; }
  llm::LlmResult<llm::ExtractConceptsResponse> extract(const llm::ExtractConceptsRequest& request) override {
    // A failed load ends the request here with the provider error, so provider_ is never
    // dereferenced while null. The other two requests follow the same pattern.
    QV_TRY(ensure_loaded());
    return provider_->extract(request);
  }
  llm::LlmResult<llm::SummarizeTextResponse> summarize(const llm::SummarizeTextRequest& request) override {
    QV_TRY(ensure_loaded());
    return provider_->summarize(request);
  }
  llm::LlmResult<llm::RespondResponse> respond(const llm::RespondRequest& request) override {
    QV_TRY(ensure_loaded());
    return provider_->respond(request);
  }

 private:
  // Loads at most one provider successfully and keeps it for later requests. A failure leaves
  // provider_ null, so the next request tries again: if the first of three requests fails to load
  // and the second succeeds, the loader runs twice and the third request reuses the result.
  llm::LlmResult<void> ensure_loaded() {
    if (provider_) return {};
    auto loaded = load_(settings_);
    if (!loaded) {
      // The loader reports a domain error, but callers of a provider expect a provider error, so
      // the message is carried over into an "unavailable" one.
      return std::unexpected(llm::LlmProviderError::unavailable(provider_kind(), loaded.error().message()));
    }
    provider_ = std::move(*loaded);
    return {};
  }

  const ExtractionProviderLoader& load_;
  const settings::PersistedSettingsConfig& settings_;
  // Null until the first successful load. No lock guards it, so one instance belongs to one thread
  // at a time.
  std::unique_ptr<llm::LlmProvider> provider_;
};

// The SQLite and Markdown stores of the other areas, on one database handle.
class ProgramDialogueStores final : public dialogue::DialogueStores {
 public:
  // The wiki store needs only the workspace root, the mentioned sources need both layout and
  // database, and the remaining repositories need the database alone.
  ProgramDialogueStores(const workspace::WorkspaceLayout& layout, const shared::AppDatabase& database)
      : scores_(database), wiki_(layout.root()), mentioned_sources_(layout, database), data_sources_(database) {}

  // The getters hand out references to members, which are valid only as long as this object lives.
  const scoring::ConceptScoreRepository& scores() const override { return scores_; }
  const scoring::ScoreUpdater& score_updater() const override { return score_updater_; }
  const knowledge::ConceptWikiRepository& wiki() const override { return wiki_; }
  const dialogue::MentionedSourceRepository& mentioned_sources() const override { return mentioned_sources_; }
  const ingest::DataSourceRepository& data_sources() const override { return data_sources_; }
  // A plain function is handed out instead of a repository, so the caller decides which connection
  // the save runs on.
  dialogue::SaveDataSourceInTransaction save_data_source() const override { return ingest::save_with_connection; }

 private:
  scoring::SqliteConceptScoreRepository scores_;
  // Built without a database handle, unlike the score repository above.
  scoring::TransactionScoreUpdater score_updater_;
  workspace::MarkdownConceptWikiRepository wiki_;
  FilesystemMentionedSourceRepository mentioned_sources_;
  ingest::SqliteDataSourceRepository data_sources_;
};

// A conversation log's extraction through the extraction area's run, with the
// knowledge stores it reads and writes on one database handle.
class ConversationLogExtraction final : public dialogue::ConversationLogExtractionPort {
 public:
  // Takes ownership of the scoring recorder but only refers to the database and the provider,
  // which the creator has to keep alive. The recorder must not be null, since extract dereferences
  // it unchecked.
  ConversationLogExtraction(const workspace::WorkspaceLayout& layout, const shared::AppDatabase& database,
                            llm::LlmProvider& provider, std::unique_ptr<knowledge::ScoringEventRecorder> scoring,
                            extraction::ExtractionSchemaPolicy policy, llm::LlmLocale locale)
      : database_(database),
        provider_(provider),
        scoring_(std::move(scoring)),
        policy_(std::move(policy)),
        locale_(locale),
        wiki_(layout.root()),
        metadata_(database),
        annotations_(database),
        relationships_(database),
        aliases_(database),
        prompt_concepts_(database) {}

  // Works in two stages: the provider extracts concepts from the log, then the outcome is
  // finalized together with the processed mark. An error in the first stage returns before
  // finalization is called, so the log is not marked as processed by this run.
  shared::Result<void> extract(const dialogue::ConversationLogSourceDocument& log,
                               shared::Timestamp processed_at) const override {
    const extraction::PendingSourceDocument document{log.record, log.document};
    // Bundles the member stores for both stages, so what the extraction reads and what the
    // finalization writes go through the same repositories.
    const extraction::ExtractionRepositories repositories{wiki_,          metadata_, annotations_,
                                                          relationships_, aliases_,  prompt_concepts_};
    auto outcome =
        QV_TRY(extraction::extract_concepts_from_source(document, provider_, repositories, policy_, locale_));
    // The function that marks the source as processed is passed in, which lets finalization carry
    // out the mark along with its other writes instead of leaving it as a separate later step.
    return extraction::finalize_source_extraction_or_rollback(
        database_, document, std::move(outcome), repositories, *scoring_, ingest::mark_processed_with_connection,
        processed_at, "post-ingest concept extraction finalization failed");
  }

 private:
  const shared::AppDatabase& database_;
  // A reference to a non-const provider can be used from the const extract method, which is what
  // allows a deferred provider to load itself during that call.
  llm::LlmProvider& provider_;
  std::unique_ptr<knowledge::ScoringEventRecorder> scoring_;
  extraction::ExtractionSchemaPolicy policy_;
  llm::LlmLocale locale_;
  workspace::MarkdownConceptWikiRepository wiki_;
  knowledge::SqliteConceptMetadataRepository metadata_;
  knowledge::SqliteAnnotationRepository annotations_;
  knowledge::SqliteConceptRelationshipRepository relationships_;
  knowledge::SqliteConceptAliasRepository aliases_;
  knowledge::SqlitePromptConceptCatalog prompt_concepts_;
};

// Returns the state by value. Without a registered one, callers get a default-constructed state,
// so they need no separate case for its absence.
ingest::SourceScopedExtractionDispatchState registered_dispatch(platform::AppHandle& app) {
  if (auto dispatch = app.state().try_get<ingest::SourceScopedExtractionDispatchState>()) return *dispatch;
  return ingest::SourceScopedExtractionDispatchState();
}

}  // namespace

std::unique_ptr<const dialogue::DialogueStores> make_dialogue_stores(const workspace::WorkspaceLayout& layout,
                                                                     const shared::AppDatabase& database) {
  return std::make_unique<const ProgramDialogueStores>(layout, database);
}

// The scoring recorder and the schema policy are created anew for each extraction object, from the
// parameters and schema text given here. An absent schema text is passed on as such for the policy
// to deal with.
std::unique_ptr<const dialogue::ConversationLogExtractionPort> make_conversation_log_extraction(
    const workspace::WorkspaceLayout& layout, const shared::AppDatabase& database, llm::LlmProvider& provider,
    const scoring::ScoringParameters& parameters, const std::optional<std::string>& schema_text,
    llm::LlmLocale locale) {
  return std::make_unique<const ConversationLogExtraction>(layout, database, provider,
                                                           make_knowledge_scoring_event_recorder(parameters),
                                                           extraction_schema_policy(schema_text), locale);
}

shared::CommandResult<void> submit_query(const std::string& session_id, const std::string& query,
                                         const std::optional<std::vector<std::string>>& mentioned_concept_ids,
                                         const std::optional<std::vector<std::string>>& mentioned_source_ids,
                                         platform::AppHandle& app, const workspace::WorkspaceLayout& layout,
                                         const shared::AppDatabase& database,
                                         const settings::SettingsRuntimeState& settings,
                                         std::shared_ptr<platform::IpcChannel>& on_event) {
  const auto secrets = registered_secret_store(app);
  const auto endpoints = app.state().try_get<llm::LlmApiEndpoints>();
  // The provider source is built over the secret store, so the store is declared first and is
  // destroyed after it.
  const llm::RegistryLlmProviderSource providers(*secrets, endpoints ? *endpoints : llm::LlmApiEndpoints::configured());
  const workspace::FileWorkspaceSchemaSource schema;
  // The two factories are passed as functions, because stores and log extraction depend on values,
  // such as the provider, that are not at hand here. Their signatures must keep matching what the
  // environment expects.
  const dialogue::SubmitQueryEnvironment environment{
      layout,
      database,
      settings,
      providers,
      schema,
      registered_dispatch(app),
      make_dialogue_stores,
      make_conversation_log_extraction,
  };
  llm::IpcLlmStreamChannel channel(on_event);
  // The environment and the channel live on this stack frame, so the query has to be finished with
  // them when this call returns.
  return dialogue::submit_query_on_blocking_thread({session_id, query, mentioned_concept_ids, mentioned_source_ids},
                                                   environment, channel);
}

shared::Result<dialogue::ConversationLogStepOutcome> ingest_all_conversation_logs(
    const workspace::WorkspaceLayout& layout, const shared::AppDatabase& database,
    const settings::PersistedSettingsConfig& settings, const ExtractionProviderLoader& load_provider,
    const ingest::SourceScopedExtractionDispatchState& dispatch, shared::Timestamp now) {
  const dialogue::SqliteSessionRepository sessions(database);
  const dialogue::SqliteConversationLogRepository logs(database, ingest::save_with_connection);
  // Parameters and schema text are read before the ingest begins, so unusable settings or an
  // unreadable schema end the run before any log is touched.
  const auto parameters = QV_TRY(scoring::ScoringParameters::from_settings(
      settings.act_r_decay, settings.importance_weight_retrieval, settings.importance_weight_storage));
  const auto schema_text = QV_TRY(workspace::load_workspace_schema_text(layout));
  // Creating this costs no provider load: a run that finds no log to extract never calls the
  // loader, and a provider that cannot be loaded matters only once a log needs it.
  DeferredProvider provider(load_provider, settings);
  const ingest::SqliteDataSourceRepository data_sources(database);
  // Refers to the provider above, so the order of these declarations matters: locals are destroyed
  // in reverse, and the extraction goes before the provider it uses.
  const auto log_extraction = make_conversation_log_extraction(layout, database, provider, parameters, schema_text,
                                                               llm::llm_locale(settings.locale));
  const dialogue::SqliteConversationLogConceptExtractionRunner extraction(
      {data_sources, sessions, logs, *log_extraction, dispatch});
  // The caller's time is passed in, so the run does not read the clock here.
  return dialogue::ingest_and_extract_conversation_logs(sessions, logs, extraction, now);
}

}  // namespace qv::lib::dialogue_wiring
