#include "lib/dream_wiring.hpp"

#include <cmath>
#include <cstdio>

#include "lib/dialogue_wiring.hpp"
#include "scoring/application/evaluate_core.hpp"
#include "scoring/domain/concept_score.hpp"
#include "workspace/application/workspace_schema_document.hpp"

namespace qv::lib::dream_wiring {

namespace {

using shared::Result;
using shared::Timestamp;

// Lends the run's one provider to a step that asks for a provider of its own.
class BorrowedProvider final : public llm::LlmProvider {
 public:
  explicit BorrowedProvider(llm::LlmProvider& inner) : inner_(inner) {}
  llm::LlmProviderKind provider_kind() const override { return inner_.provider_kind(); }
  llm::LlmResult<llm::ExtractConceptsResponse> extract(const llm::ExtractConceptsRequest& request) override {
    return inner_.extract(request);
  }
  llm::LlmResult<llm::SummarizeTextResponse> summarize(const llm::SummarizeTextRequest& request) override {
    return inner_.summarize(request);
  }
  llm::LlmResult<llm::RespondResponse> respond(const llm::RespondRequest& request) override {
    return inner_.respond(request);
  }

 private:
  llm::LlmProvider& inner_;
};

class DatabaseCoreReevaluation final : public dream::DreamCoreReevaluationPort {
 public:
  DatabaseCoreReevaluation(const shared::AppDatabase& database, scoring::ScoringParameters parameters)
      : database_(database), parameters_(std::move(parameters)) {}
  Result<dream::DreamCoreReevaluation> reevaluate_core(Timestamp run_at) override {
    auto outcome = QV_TRY(scoring::reevaluate_core(run_at, database_, parameters_));
    return dream::DreamCoreReevaluation{std::move(outcome.reevaluated_concept_ids),
                                        std::move(outcome.core_concept_ids), outcome.used_core_tokens};
  }

 private:
  const shared::AppDatabase& database_;
  scoring::ScoringParameters parameters_;
};

class DatabaseConversationIngest final : public dream::DreamConversationIngestPort {
 public:
  DatabaseConversationIngest(const workspace::WorkspaceLayout& layout, const shared::AppDatabase& database,
                             const settings::PersistedSettingsConfig& settings, llm::LlmProvider& provider,
                             const ingest::SourceScopedExtractionDispatchState& dispatch)
      : layout_(layout), database_(database), settings_(settings), provider_(provider), dispatch_(dispatch) {}
  Result<dream::DreamConversationIncrementalIngest> run_incremental_ingest(Timestamp run_at) override {
    const ExtractionProviderLoader lend = [this](const settings::PersistedSettingsConfig&)
        -> Result<std::unique_ptr<llm::LlmProvider>> { return std::make_unique<BorrowedProvider>(provider_); };
    QV_TRY(dialogue_wiring::ingest_all_conversation_logs(layout_, database_, settings_, lend, dispatch_, run_at));
    return dream::DreamConversationIncrementalIngest{};
  }

 private:
  const workspace::WorkspaceLayout& layout_;
  const shared::AppDatabase& database_;
  const settings::PersistedSettingsConfig& settings_;
  llm::LlmProvider& provider_;
  const ingest::SourceScopedExtractionDispatchState& dispatch_;
};

// Watched folders are not reconciled by the dream yet: the step reports nothing.
class NoWatchedFileReconciliation final : public dream::DreamWatchedFileReconciliationPort {
 public:
  Result<dream::DreamWatchedFileReconciliation> reconcile_watched_files(Timestamp) override { return {}; }
};

// Knowledge maintenance is not wired into the dream yet: the step reports nothing.
class NoKnowledgeMaintenance final : public dream::DreamKnowledgeMaintenancePort {
 public:
  Result<dream::DreamKnowledgeMaintenance> run_knowledge_maintenance(Timestamp) override {
    return dream::DreamKnowledgeMaintenance{};
  }
};

}  // namespace

Result<dream::DreamRunOutcome> run_dream_once(const workspace::WorkspaceLayout& layout,
                                              const shared::AppDatabase& database,
                                              const settings::SettingsRuntimeState& settings_state,
                                              const ExtractionProviderLoader& load_provider,
                                              const ingest::SourceScopedExtractionDispatchState& dispatch) {
  const auto run_at = Timestamp::now();
  const auto settings = QV_TRY(settings_state.load());
  if (!std::isfinite(settings.act_r_decay) || settings.act_r_decay <= 0.0) {
    return std::unexpected(shared::DomainError::validation("act-r decay must be a finite positive number"));
  }
  auto parameters = QV_TRY(scoring::ScoringParameters::from_settings(
      settings.act_r_decay, settings.importance_weight_retrieval, settings.importance_weight_storage));
  auto provider = QV_TRY(load_provider(settings));
  auto schema_text = QV_TRY(workspace::load_workspace_schema_text(layout));

  DatabaseCoreReevaluation core(database, std::move(parameters));
  DatabaseConversationIngest conversations(layout, database, settings, *provider, dispatch);
  NoWatchedFileReconciliation watched_files;
  auto pending = make_pending_extraction_step(layout, database, settings, *provider, std::move(schema_text), dispatch);
  NoKnowledgeMaintenance maintenance;
  return dream::run_dream(run_at, dream::DreamPorts{core, conversations, watched_files, *pending, maintenance});
}

ProductionDreamExecutor::ProductionDreamExecutor(workspace::WorkspaceLayout layout,
                                                 std::shared_ptr<settings::SettingsRuntimeState> settings,
                                                 std::shared_ptr<const sync::GitSyncRuntimeState> git_sync,
                                                 ExtractionProviderLoader load_provider,
                                                 ingest::SourceScopedExtractionDispatchState dispatch)
    : layout_(std::move(layout)),
      database_file_(layout_.database_file()),
      settings_(std::move(settings)),
      git_sync_(std::move(git_sync)),
      load_provider_(std::move(load_provider)),
      dispatch_(std::move(dispatch)) {}

Result<void> ProductionDreamExecutor::execute() {
  {
    const auto database = QV_TRY(shared::AppDatabase::initialize(database_file_));
    QV_TRY(run_dream_once(layout_, database, *settings_, load_provider_, dispatch_));
  }
  return git_sync_->trigger(sync::GitSyncTrigger::DreamCompleted);
}

}  // namespace qv::lib::dream_wiring
