#include "lib/dialogue_wiring.hpp"

#include "dialogue/commands/conversation_log_runners.hpp"
#include "dialogue/commands/submit_query.hpp"
#include "dialogue/infrastructure/sqlite_conversation_log_repository.hpp"
#include "dialogue/infrastructure/sqlite_session_repository.hpp"
#include "lib/knowledge_scoring.hpp"
#include "llm/application/provider_registry.hpp"
#include "llm/infrastructure/ipc_llm_stream_channel.hpp"
#include "settings/infrastructure/keyring_secret_store.hpp"
#include "workspace/application/workspace_schema_document.hpp"

namespace qv::lib::dialogue_wiring {

namespace {

// A provider that is built the first time a pending log needs it.
class DeferredProvider final : public llm::LlmProvider {
 public:
  DeferredProvider(const ExtractionProviderLoader& load, const settings::PersistedSettingsConfig& settings)
      : load_(load), settings_(settings) {}

  llm::LlmProviderKind provider_kind() const override {
    return llm::provider_descriptor(settings_.provider).kind;
  }
  llm::LlmResult<llm::ExtractConceptsResponse> extract(const llm::ExtractConceptsRequest& request) override {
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
  llm::LlmResult<void> ensure_loaded() {
    if (provider_) return {};
    auto loaded = load_(settings_);
    if (!loaded) {
      return std::unexpected(llm::LlmProviderError::unavailable(provider_kind(), loaded.error().message()));
    }
    provider_ = std::move(*loaded);
    return {};
  }

  const ExtractionProviderLoader& load_;
  const settings::PersistedSettingsConfig& settings_;
  std::unique_ptr<llm::LlmProvider> provider_;
};

ingest::SourceScopedExtractionDispatchState registered_dispatch(platform::AppHandle& app) {
  if (auto dispatch = app.state().try_get<ingest::SourceScopedExtractionDispatchState>()) return *dispatch;
  return ingest::SourceScopedExtractionDispatchState();
}

}  // namespace

shared::CommandResult<void> submit_query(const std::string& session_id, const std::string& query,
                                         const std::optional<std::vector<std::string>>& mentioned_concept_ids,
                                         const std::optional<std::vector<std::string>>& mentioned_source_ids,
                                         platform::AppHandle& app, const workspace::WorkspaceLayout& layout,
                                         const shared::AppDatabase& database,
                                         const settings::SettingsRuntimeState& settings,
                                         std::shared_ptr<platform::IpcChannel>& on_event) {
  const settings::KeyringSecretStore secrets;
  const auto endpoints = app.state().try_get<llm::LlmApiEndpoints>();
  const dialogue::SubmitQueryEnvironment environment{
      layout,
      database,
      settings,
      secrets,
      endpoints ? *endpoints : llm::LlmApiEndpoints::configured(),
      registered_dispatch(app),
      [](const scoring::ScoringParameters& parameters) { return make_knowledge_scoring_event_recorder(parameters); },
      [](const std::optional<std::string>& schema_text) { return extraction_schema_policy(schema_text); },
  };
  llm::IpcLlmStreamChannel channel(on_event);
  return dialogue::submit_query_on_blocking_thread(
      {session_id, query, mentioned_concept_ids, mentioned_source_ids}, environment, channel);
}

shared::Result<dialogue::ConversationLogStepOutcome> ingest_all_conversation_logs(
    const workspace::WorkspaceLayout& layout, const shared::AppDatabase& database,
    const settings::PersistedSettingsConfig& settings, const ExtractionProviderLoader& load_provider,
    const ingest::SourceScopedExtractionDispatchState& dispatch, shared::Timestamp now) {
  const dialogue::SqliteSessionRepository sessions(database);
  const dialogue::SqliteConversationLogRepository logs(database);
  const auto parameters = QV_TRY(scoring::ScoringParameters::from_settings(
      settings.act_r_decay, settings.importance_weight_retrieval, settings.importance_weight_storage));
  const auto scoring_recorder = make_knowledge_scoring_event_recorder(parameters);
  const auto schema_text = QV_TRY(workspace::load_workspace_schema_text(layout));
  DeferredProvider provider(load_provider, settings);
  const dialogue::SqliteConversationLogConceptExtractionRunner extraction(
      {layout, database, sessions, logs, provider, *scoring_recorder, extraction_schema_policy(schema_text),
       llm::llm_locale(settings.locale), dispatch});
  return dialogue::ingest_and_extract_conversation_logs(sessions, logs, extraction, now);
}

}  // namespace qv::lib::dialogue_wiring
