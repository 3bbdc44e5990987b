#pragma once

#include <filesystem>
#include <memory>

#include "dream/application/run_dream.hpp"
#include "dream/application/scheduler.hpp"
#include "ingest/domain/source_scoped_extraction_dispatch_state.hpp"
#include "lib/extraction_wiring.hpp"
#include "settings/domain/settings_runtime_state.hpp"
#include "shared/infrastructure/app_database.hpp"
#include "sync/application/git_sync.hpp"
#include "workspace/domain/workspace_layout.hpp"

namespace qv::lib::dream_wiring {

// One dream pass over the workspace: the settings, the scoring parameters, the
// provider and the policy text are all read before the first step, so a problem
// with any of them fails the run before the knowledge base is touched.
shared::Result<dream::DreamRunOutcome> run_dream_once(const workspace::WorkspaceLayout& layout,
                                                      const shared::AppDatabase& database,
                                                      const settings::SettingsRuntimeState& settings,
                                                      const ExtractionProviderLoader& load_provider,
                                                      const ingest::SourceScopedExtractionDispatchState& dispatch);

// Finishes or undoes the merge or theme synthesis a crash cut short, and moves
// merged pages left outside the archive; for start-up, before the wiki is read.
shared::Result<void> recover_interrupted_maintenance(const workspace::WorkspaceLayout& layout,
                                                     const shared::AppDatabase& database);

// The scheduler's executor: a database handle of its own per run, the full
// pass, then a git sync request; a failed request fails the run.
class ProductionDreamExecutor final : public dream::DreamExecutor {
 public:
  ProductionDreamExecutor(workspace::WorkspaceLayout layout, std::shared_ptr<settings::SettingsRuntimeState> settings,
                          std::shared_ptr<const sync::GitSyncRuntimeState> git_sync,
                          ExtractionProviderLoader load_provider, ingest::SourceScopedExtractionDispatchState dispatch);

  shared::Result<void> execute() override;

 private:
  workspace::WorkspaceLayout layout_;
  std::filesystem::path database_file_;
  std::shared_ptr<settings::SettingsRuntimeState> settings_;
  std::shared_ptr<const sync::GitSyncRuntimeState> git_sync_;
  ExtractionProviderLoader load_provider_;
  ingest::SourceScopedExtractionDispatchState dispatch_;
};

}  // namespace qv::lib::dream_wiring
