/*
 * Connects the dream's ports to the real stores, so that one pass works on one database, one
 * settings snapshot and one provider. The scheduler's executor opens a database and calls
 * run_dream_once, which reads its inputs, builds the five ports over them and hands these to
 * dream::run_dream. The ports borrow the database and the provider, so both must outlive the pass.
 * Errors travel back as results, and a failed pass returns before the git sync is requested.
 * Start-up recovery stands apart from this path and needs neither settings nor a provider.
 */
#include "lib/dream_wiring.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "dream/application/reconcile_watched_files.hpp"
#include "ingest/infrastructure/os_watched_source_files.hpp"
#include "ingest/infrastructure/sqlite_data_source_repository.hpp"
#include "knowledge/infrastructure/sqlite_concept_metadata_repository.hpp"
#include "knowledge/infrastructure/sqlite_concept_relationship_repository.hpp"
#include "lib/dialogue_wiring.hpp"
#include "llm/application/provider_registry.hpp"
#include "maintenance/application/maintenance_recovery.hpp"
#include "maintenance/domain/duplicate_candidate_filter.hpp"
#include "maintenance/infrastructure/file_maintenance_records.hpp"
#include "maintenance/infrastructure/level_judgement_provider.hpp"
#include "maintenance/infrastructure/maintenance_log_store.hpp"
#include "maintenance/infrastructure/maintenance_run_services.hpp"
#include "maintenance/infrastructure/production_duplicate_judgement_provider.hpp"
#include "maintenance/infrastructure/production_merge_body_generator.hpp"
#include "maintenance/infrastructure/sqlite_merge_store.hpp"
#include "maintenance/infrastructure/theme_synthesis_provider.hpp"
#include "maintenance/infrastructure/theme_synthesis_store.hpp"
#include "scoring/application/evaluate_core.hpp"
#include "scoring/domain/concept_score.hpp"
#include "shared/domain/clock.hpp"
#include "shared/domain/diagnostics.hpp"
#include "workspace/application/workspace_schema_document.hpp"
#include "workspace/infrastructure/fs_archive_file_store.hpp"
#include "workspace/infrastructure/markdown_concept_wiki_repository.hpp"
#include "workspace/infrastructure/std_atomic_file_writer.hpp"

namespace qv::lib::dream_wiring {

namespace {

using shared::Result;
using shared::Timestamp;

// Lends the run's one provider to a step that asks for a provider of its own.
class BorrowedProvider final : public llm::LlmProvider {
 public:
  // An ExtractionProviderLoader has to return an owning pointer, while the dream must keep its
  // provider for the later steps. Destroying this wrapper ends only the loan, because it holds a
  // reference; the inner provider has to outlive it.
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

// Runs the scoring area's core evaluation with the parameters fixed at construction and converts
// its outcome to the dream's own result type. The run's timestamp is passed through instead of
// reading the clock again, so scores are taken at the same moment the rest of the dream uses.
class DatabaseCoreReevaluation final : public dream::DreamCoreReevaluationPort {
 public:
  DatabaseCoreReevaluation(const shared::AppDatabase& database, scoring::ScoringParameters parameters)
      : database_(database), parameters_(std::move(parameters)) {}
  Result<dream::DreamCoreReevaluation> reevaluate_core(Timestamp run_at) override {
    auto outcome = QV_TRY(scoring::reevaluate_core(run_at, database_, parameters_));
    return dream::DreamCoreReevaluation{std::move(outcome.reevaluated_concept_ids), std::move(outcome.core_concept_ids),
                                        outcome.used_core_tokens};
  }

 private:
  const shared::AppDatabase& database_;
  scoring::ScoringParameters parameters_;
};

// Runs the dialogue area's log ingest as a dream step. Every member is a reference, so an instance
// is usable only while the layout, database, settings, provider and dispatch state it was built
// from are alive.
class DatabaseConversationIngest final : public dream::DreamConversationIngestPort {
 public:
  DatabaseConversationIngest(const workspace::WorkspaceLayout& layout, const shared::AppDatabase& database,
                             const settings::PersistedSettingsConfig& settings, llm::LlmProvider& provider,
                             const ingest::SourceScopedExtractionDispatchState& dispatch)
      : layout_(layout), database_(database), settings_(settings), provider_(provider), dispatch_(dispatch) {}
  Result<dream::DreamConversationIncrementalIngest> run_incremental_ingest(Timestamp run_at) override {
    // The ingest asks for a provider through a loader that takes settings. This one ignores them
    // and wraps the run's provider, so log extraction shares it with the other steps and no second
    // provider is loaded.
    const ExtractionProviderLoader lend =
        [this](const settings::PersistedSettingsConfig&) -> Result<std::unique_ptr<llm::LlmProvider>> {
      return std::make_unique<BorrowedProvider>(provider_);
    };
    // Only a failure of the step as a whole comes back as an error here. One log whose extraction
    // fails is reported inside the call and the rest go on, so this step can succeed with some
    // logs still pending.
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

// Owns its repository and its file access, and sends the lines that the reconciliation emits to
// shared::report, so they reach the diagnostics and not the dream's result.
class DatabaseWatchedFileReconciliation final : public dream::DreamWatchedFileReconciliationPort {
 public:
  explicit DatabaseWatchedFileReconciliation(const shared::AppDatabase& database) : data_sources_(database) {}
  Result<dream::DreamWatchedFileReconciliation> reconcile_watched_files(Timestamp run_at) override {
    return dream::reconcile_watched_files(run_at, data_sources_, files_,
                                          [](std::string_view line) { shared::report(line); });
  }

 private:
  ingest::SqliteDataSourceRepository data_sources_;
  ingest::OsWatchedSourceFiles files_;
};

// The full maintenance pass over the run's provider. Every step runs; when any
// failed, the pass fails with their names (the details are in its log and on
// standard error), so the dream is not reported as a success.
class DatabaseKnowledgeMaintenance final : public dream::DreamKnowledgeMaintenancePort {
 public:
  // Settings are needed only during construction: the providers take the locale, and the body
  // copies the filter weights, the candidate limit and the merge threshold into the request. The
  // class itself keeps no reference to them, unlike the database.
  DatabaseKnowledgeMaintenance(const workspace::WorkspaceLayout& layout, const shared::AppDatabase& database,
                               const settings::PersistedSettingsConfig& settings, llm::LlmProvider& provider,
                               std::optional<std::string> schema_text)
      : database_(database),
        metadata_(database),
        relationships_(database),
        wiki_(layout.root()),
        archive_(layout.root()),
        records_(layout.system_dir(), writer_),
        duplicate_judgement_(provider, llm::llm_locale(settings.locale)),
        merge_body_(provider, llm::llm_locale(settings.locale)),
        level_judgement_(provider, llm::llm_locale(settings.locale)),
        theme_synthesis_(provider, llm::llm_locale(settings.locale)),
        events_(layout.logs_dir()) {
    // The request is filled once and reused by each call. The schema text is moved in, so the
    // caller must have finished with its own copy.
    request_.scope = "full";
    request_.workspace_schema = std::move(schema_text);
    request_.dupe_filter = maintenance::DupeFilterSettings{
        settings.dupe_filter.weights.name, settings.dupe_filter.weights.tags, settings.dupe_filter.top_k};
    request_.auto_merge_threshold = settings.auto_merge.threshold;
  }

  Result<dream::DreamKnowledgeMaintenance> run_knowledge_maintenance(Timestamp) override {
    // Filled by position, so this order must follow the fields of
    // KnowledgeMaintenanceDependencies. The members used here belong to the adapter and outlive
    // the call.
    const maintenance::KnowledgeMaintenanceDependencies dependencies{
        database_,   metadata_,        relationships_,    wiki_,
        archive_,    records_,         duplicate_filter_, duplicate_judgement_,
        merge_body_, level_judgement_, theme_synthesis_,  events_};
    const auto summary = maintenance::run_knowledge_maintenance(request_, dependencies);
    if (!summary.errors.empty()) {
      // These views point into the summary's errors, which stay alive until the message has been
      // formatted.
      std::vector<std::string_view> steps;
      for (const auto& error : summary.errors) {
        // Names each failed step once, in order of first failure. Errors from steps a, b and a
        // give "knowledge maintenance failed in a, b".
        if (std::find(steps.begin(), steps.end(), error.step) == steps.end()) steps.push_back(error.step);
      }
      return std::unexpected(shared::DomainError::infrastructure(
          fmt::format("knowledge maintenance failed in {}", fmt::join(steps, ", "))));
    }
    return dream::DreamKnowledgeMaintenance{fmt::format(
        "{} duplicates, {} merges, {} levels changed, {} themes synthesized, {} archives purged, {} failed steps",
        summary.duplicates_detected, summary.merges_applied, summary.levels_changed, summary.themes_synthesized,
        summary.archives_purged, summary.errors.size())};
  }

 private:
  maintenance::KnowledgeMaintenanceRequest request_;
  const shared::AppDatabase& database_;
  knowledge::SqliteConceptMetadataRepository metadata_;
  knowledge::SqliteConceptRelationshipRepository relationships_;
  workspace::MarkdownConceptWikiRepository wiki_;
  workspace::FsArchiveFileStore archive_;
  // Must stay declared above records_, which receives it during construction: members are
  // initialised in declaration order, whatever the initialiser list says.
  workspace::StdAtomicFileWriter writer_;
  maintenance::FileMaintenanceRecords records_;
  maintenance::AlgorithmicDuplicateCandidateFilter duplicate_filter_;
  maintenance::ProductionDuplicateJudgementProvider duplicate_judgement_;
  maintenance::ProductionMergeBodyGenerator merge_body_;
  maintenance::ProductionLevelJudgementProvider level_judgement_;
  maintenance::ProductionThemeSynthesisProvider theme_synthesis_;
  maintenance::FsKnowledgeMaintenanceEventStore events_;
};

}  // namespace

// Builds just the stores that recovery needs, from the database and the workspace folders. With no
// settings or provider to load, a bad setting cannot stop the clean-up at start-up. The stores are
// locals that live until the recovery call has returned.
Result<void> recover_interrupted_maintenance(const workspace::WorkspaceLayout& layout,
                                             const shared::AppDatabase& database) {
  const maintenance::SqliteMergeStore merges(database);
  const maintenance::SqliteThemeSynthesisStore themes(database);
  const workspace::MarkdownConceptWikiRepository wiki(layout.root());
  const workspace::FsArchiveFileStore archive(layout.root());
  const workspace::StdAtomicFileWriter writer;
  const maintenance::FileMaintenanceRecords records(layout.system_dir(), writer);
  return maintenance::recover_interrupted_maintenance(
      maintenance::MaintenanceRecoveryServices{merges, themes, wiki, archive, records});
}

Result<dream::DreamRunOutcome> run_dream_once(const workspace::WorkspaceLayout& layout,
                                              const shared::AppDatabase& database,
                                              const settings::SettingsRuntimeState& settings_state,
                                              const ExtractionProviderLoader& load_provider,
                                              const ingest::SourceScopedExtractionDispatchState& dispatch) {
  // Read once and given to run_dream, so that all steps can share a single time even when the pass
  // takes long.
  const auto run_at = shared::system_clock().now();
  const auto settings = QV_TRY(settings_state.load());
  // Both tests are needed. NaN compares false with 0.0 and infinity is above it, so only isfinite
  // stops those two; the comparison stops 0 and negative values. A decay of 0.5 passes.
  if (!std::isfinite(settings.act_r_decay) || settings.act_r_decay <= 0.0) {
    return std::unexpected(shared::DomainError::validation("act-r decay must be a finite positive number"));
  }
  auto parameters = QV_TRY(scoring::ScoringParameters::from_settings(
      settings.act_r_decay, settings.importance_weight_retrieval, settings.importance_weight_storage));
  // Declared before the adapters that borrow it, and so destroyed after them. The unique_ptr stays
  // here for the whole pass; the steps receive only references.
  auto provider = QV_TRY(load_provider(settings));
  auto schema_text = QV_TRY(workspace::load_workspace_schema_text(layout));

  DatabaseCoreReevaluation core(database, std::move(parameters));
  DatabaseConversationIngest conversations(layout, database, settings, *provider, dispatch);
  DatabaseWatchedFileReconciliation watched_files(database);
  // Takes a copy of the schema text. It has to come before the maintenance adapter below, which
  // moves the same string away.
  auto pending = make_pending_extraction_step(layout, database, settings, *provider, schema_text, dispatch);
  DatabaseKnowledgeMaintenance maintenance(layout, database, settings, *provider, std::move(schema_text));
  // The ports are listed by position and must match the fields of DreamPorts. Everything they
  // refer to is a local of this function or an argument of it, and so outlives the call.
  return dream::run_dream(run_at, dream::DreamPorts{core, conversations, watched_files, *pending, maintenance});
}

// The database path is read from layout_, not from the parameter, which has been moved from by
// then. This relies on layout_ being declared before database_file_.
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

// The inner block closes this run's database handle before the sync is requested, so the executor
// no longer holds the file open at that point. If opening the database or the dream itself fails,
// the function returns early and no sync is requested.
Result<void> ProductionDreamExecutor::execute() {
  {
    const auto database = QV_TRY(shared::AppDatabase::initialize(database_file_));
    QV_TRY(run_dream_once(layout_, database, *settings_, load_provider_, dispatch_));
  }
  return git_sync_->trigger(sync::GitSyncTrigger::DreamCompleted);
}

}  // namespace qv::lib::dream_wiring
