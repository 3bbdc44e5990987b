#include "lib/startup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdint>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "dream/application/scheduler.hpp"
#include "dream/application/scheduler_state.hpp"
#include "dream/infrastructure/sqlite_scheduled_attempt_repository.hpp"
#include "ingest/domain/source_scoped_extraction_dispatch_state.hpp"
#include "lib/app_entry.hpp"
#include "lib/capture_voice_wiring.hpp"
#include "lib/dream_wiring.hpp"
#include "lib/revision_wiring.hpp"
#include "lib/settings_wiring.hpp"
#include "lib/sync_wiring.hpp"
#include "lib/workspace_reconciliation_repositories.hpp"
#include "llm/application/provider_registry.hpp"
#include "notes/application/notes_tree_runtime_cache.hpp"
#include "notes/infrastructure/std_note_directory_organizer.hpp"
#include "revision/commands/revision_request_commands.hpp"
#include "scoring/infrastructure/sqlite_core_registry_repository.hpp"
#include "settings/domain/settings_model.hpp"
#include "settings/domain/settings_runtime_state.hpp"
#include "settings/infrastructure/yaml_settings_config_repository.hpp"
#include "shared/application/startup_hold.hpp"
#include "shared/application/workspace_mutation_lock.hpp"
#include "shared/domain/clock.hpp"
#include "shared/domain/diagnostics.hpp"
#include "shared/infrastructure/app_database.hpp"
#include "shared/infrastructure/file_access.hpp"
#include "sync/application/external_change_watcher.hpp"
#include "sync/application/startup_reconciliation.hpp"
#include "sync/infrastructure/native_workspace_watcher.hpp"
#include "sync/infrastructure/startup_snapshot_file.hpp"
#include "workspace/application/bootstrap_workspace.hpp"
#include "workspace/domain/quorvellin_home_layout.hpp"
#include "workspace/domain/workspace_layout.hpp"
#include "workspace/infrastructure/recent_write_tracker.hpp"
#include "workspace/infrastructure/std_atomic_file_writer.hpp"
#include "workspace/infrastructure/std_directory_tree_remover.hpp"
#include "workspace/infrastructure/workspace_bootstrapper.hpp"
#include "workspace/infrastructure/yaml_workspace_registry_repository.hpp"

namespace qv::lib {

namespace {

using shared::DomainError;

// Every start writes to the workspace's database, so a workspace the program
// cannot write to (a read-only mount, a copy without write permission) cannot
// be opened; it is said so, before the database gives a reason of its own.
shared::Result<void> require_writable_workspace(const workspace::WorkspaceLayout& layout) {
  const std::filesystem::path database = layout.database_file();
  for (const std::filesystem::path& path : {layout.root(), database.parent_path(), database}) {
    if (::access(path.c_str(), W_OK) == 0) continue;
    const int error = errno;
    if (error == ENOENT && path != layout.root()) continue;
    if (error != EROFS && error != EACCES && error != EPERM) continue;
    return std::unexpected(DomainError::infrastructure(
        fmt::format("workspace '{}' is read-only and cannot be opened: '{}' cannot be written: {}",
                    layout.root().string(), path.string(), shared::system_error_text(error))));
  }
  return {};
}

// What the hook has made so far; registered with the shell as its last step.
struct FoundationObjects {
  std::shared_ptr<workspace::WorkspaceLayout> workspace_layout;
  std::shared_ptr<workspace::QuorvellinHomeLayout> home_layout;
  std::shared_ptr<shared::AppDatabase> database;
  std::shared_ptr<sync::WorkspaceChangeWatcherState> change_watcher_state;
  std::shared_ptr<sync::WorkspaceChangeReconcilerState> change_reconciler_state;
  std::shared_ptr<notes::NotesTreeRuntimeCache> notes_tree_cache;
  std::shared_ptr<dream::DreamExecutionState> dream_execution_state;
  std::shared_ptr<dream::DreamSchedulerState> dream_scheduler_state;
  std::shared_ptr<ingest::SourceScopedExtractionDispatchState> source_scoped_extraction_dispatch_state;
  std::shared_ptr<revision::RevisionRequestProcessorDispatchState> revision_request_dispatch_state;
  std::shared_ptr<settings::SettingsRuntimeState> settings_runtime_state;
  std::shared_ptr<llm::LlmApiEndpoints> llm_api_endpoints;
  std::shared_ptr<workspace::AtomicWriter> atomic_writer;
  std::shared_ptr<scoring::CoreRegistryRepository> core_registry;
  std::shared_ptr<sync::GitSyncRuntimeState> git_sync_runtime_state;
  std::shared_ptr<shared::StartupHold> startup_hold;
};

shared::Result<std::filesystem::path> resolve_documents_dir(platform::AppHandle& app) {
  auto documents = app.paths().documents_dir();
  if (!documents) {
    return std::unexpected(DomainError::infrastructure(
        fmt::format("failed to resolve documents directory: {}", documents.error().message())));
  }
  return std::move(*documents);
}

shared::Result<std::filesystem::path> resolve_home_dir(platform::AppHandle& app) {
  auto home = app.paths().home_dir();
  if (!home) {
    return std::unexpected(
        DomainError::infrastructure(fmt::format("failed to resolve home directory: {}", home.error().message())));
  }
  return std::move(*home);
}

// Whether the path names a file (links followed) that the one reader refuses
// for its size; any error counts as no.
bool is_larger_than_read_limit(const std::filesystem::path& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         static_cast<std::uint64_t>(info.st_size) > shared::kFileReadLimit;
}

// Loads or creates the registry, chooses the workspace and bootstraps it, under
// the workspace mutation lock.
shared::Result<workspace::WorkspaceLayout> activate_workspace(const std::filesystem::path& documents_dir,
                                                              const workspace::QuorvellinHomeLayout& home,
                                                              const workspace::AtomicWriter& writer) {
  const workspace::YamlWorkspaceRegistryRepository registry(home, writer);
  const settings::YamlLegacySettingsCheck legacy_settings;
  const workspace::StdWorkspaceBootstrapper bootstrapper(legacy_settings);
  return shared::with_workspace_mutation_lock([&]() -> shared::Result<workspace::WorkspaceLayout> {
    // A registry too large to read is left for the user to mend, never
    // replaced: the default workspace opens without it.
    if (is_larger_than_read_limit(home.registry_file())) {
      shared::report(
          "workspace registry {} is larger than 10 MiB and was not read; the default workspace opens and the file is "
          "left as it is",
          home.registry_file().string());
      return workspace::bootstrap_default_workspace_without_registry(documents_dir, bootstrapper);
    }
    return workspace::activate_startup_workspace(documents_dir, registry, bootstrapper);
  });
}

// Brings the database into line with the note files and wiki pages that other
// programs added, changed or removed while the program was closed; an error
// ends the start-up. A file that could not be taken in changes nothing and is
// read again at the next start; nothing on screen shows it yet, so each one
// gets a line on standard error rather than going unnoticed. This is the
// start without a change watcher; with one, the reconciler thread compares
// (startup_reconciliation_run).
shared::Result<void> reconcile_workspace_files(const workspace::WorkspaceLayout& layout,
                                               const shared::AppDatabase& database) {
  const workspace::StdAtomicFileWriter writer;
  const WorkspaceReconciliationRepositories repositories(layout, database);
  const auto report = QV_TRY(
      sync::reconcile_workspace_startup(layout, repositories.ports(), sync::FileStartupSnapshotStore(layout, writer)));
  for (const auto* invalid : {&report.invalid_notes, &report.invalid_concepts}) {
    for (const std::string& message : *invalid) {
      shared::report("startup reconciliation skipped {}", message);
    }
  }
  return {};
}

// The start-up comparison and a missed dream run begin once the page says its
// first screen is drawn ("startup_screen_shown"), or this long after start-up
// without word from the page: a page that never gets that far holds them back
// no longer.
constexpr std::chrono::milliseconds kStartupHoldBound{5000};

// The comparison of every note file and wiki page with the rows takes time in
// proportion to the workspace, so the window does not wait for it: the
// reconciler thread runs it before it takes in the first outside change.
sync::StartupReconciliationRun startup_reconciliation_run(const workspace::WorkspaceLayout& layout) {
  return [layout](const sync::StartupReconciliationPorts& ports) {
    return sync::reconcile_workspace_startup_trees(layout, ports, sync::FileStartupSnapshotStore(layout, ports.writer));
  };
}

// The workspace's settings; a file too large to read is said on standard error
// and left for the user to mend (a save refuses to replace it), and the
// program starts with the default settings in memory.
shared::Result<settings::PersistedSettingsConfig> load_startup_settings(const workspace::WorkspaceLayout& layout,
                                                                        const workspace::AtomicWriter& writer) {
  if (is_larger_than_read_limit(layout.settings_file())) {
    shared::report(
        "settings config {} is larger than 10 MiB and was not read; the default settings are used and the file is left "
        "as it is",
        layout.settings_file().string());
    return settings::PersistedSettingsConfig::default_for(settings::workspace_root_text(layout.root()));
  }
  return settings::YamlSettingsConfigRepository(layout, writer).load();
}

// Registers the shared state objects in their fixed order.
void register_state_objects(platform::StateRegistry& state, FoundationObjects& objects) {
  state.manage(objects.workspace_layout);
  state.manage(objects.home_layout);
  state.manage(objects.database);
  state.manage(objects.change_watcher_state);
  state.manage(objects.change_reconciler_state);
  state.manage(objects.notes_tree_cache);
  state.manage(objects.dream_execution_state);
  state.manage(objects.dream_scheduler_state);
  state.manage(objects.source_scoped_extraction_dispatch_state);
  state.manage(objects.revision_request_dispatch_state);
  state.manage(objects.settings_runtime_state);
  // Keeps an address object registered before start-up (the headless driver's).
  state.manage(objects.llm_api_endpoints);
  state.manage(objects.atomic_writer);
  state.manage(objects.core_registry);
  state.manage(objects.git_sync_runtime_state);
  state.manage(objects.startup_hold);
  // The one keychain store (or the store registered before start-up, the headless driver's).
  register_secret_store(state);
}

}  // namespace

shared::Result<void> initialize_app_foundations(platform::AppHandle& app) {
  FoundationObjects objects;
  const workspace::StdAtomicFileWriter writer;
  objects.startup_hold = std::make_shared<shared::StartupHold>(kStartupHoldBound);

  const auto documents_dir = QV_TRY(resolve_documents_dir(app));
  const auto home_dir = QV_TRY(resolve_home_dir(app));
  objects.home_layout =
      std::make_shared<workspace::QuorvellinHomeLayout>(QV_TRY(workspace::QuorvellinHomeLayout::create(home_dir)));
  objects.workspace_layout = std::make_shared<workspace::WorkspaceLayout>(
      QV_TRY(activate_workspace(documents_dir, *objects.home_layout, writer)));
  QV_TRY(require_writable_workspace(*objects.workspace_layout));
  // Watching starts before the database opens: what changes from here on,
  // start-up's own writes included, waits in the inbox for the reconciler.
  // A watcher that cannot start is said on standard error and the program
  // starts without it: outside edits are then taken in at the next start.
  auto watcher = sync::start_workspace_change_watcher(*objects.workspace_layout);
  if (watcher) {
    objects.change_watcher_state = std::make_shared<sync::WorkspaceChangeWatcherState>(std::move(watcher->state));
  } else {
    shared::report("workspace change watcher not started: {}", watcher.error().display());
  }
  objects.database = std::make_shared<shared::AppDatabase>(
      QV_TRY(shared::AppDatabase::initialize(objects.workspace_layout->database_file())));
  // No revision worker runs yet: stale apply claims go back to "pending" and
  // threads left waiting for the model by the last run become "failed".
  const auto revision_recovery =
      QV_TRY(revision::commands::recover_revision_requests_at_startup(*objects.database, shared::system_clock().now()));
  // A merge or theme synthesis that a crash cut short is finished or undone
  // before the reconciliation reads the wiki: a merged page left outside the
  // archive would otherwise come back as a live concept.
  if (auto recovered = dream_wiring::recover_interrupted_maintenance(*objects.workspace_layout, *objects.database);
      !recovered) {
    shared::report("interrupted maintenance not recovered: {}", recovered.error().display());
  }
  // A folder delete that a crash cut short before it committed is undone
  // first, and what killed writes left beside the settings and state files
  // goes before any command can write them.
  notes::put_back_folders_left_aside(objects.workspace_layout->root(), writer, workspace::StdDirectoryTreeRemover());
  if (watcher) {
    sync::remove_startup_leftover_temporaries(*objects.workspace_layout, writer);
  } else {
    QV_TRY(reconcile_workspace_files(*objects.workspace_layout, *objects.database));
  }
  // The folder tree of the sidebar, scanned once here and patched from then
  // on. The reconciliation changes rows and files, never folders, so the scan
  // does not wait for it.
  objects.notes_tree_cache = std::make_shared<notes::NotesTreeRuntimeCache>(
      QV_TRY(notes::NotesTreeRuntimeCache::build(*objects.workspace_layout)));
  // The reconciler compares the trees with the rows first; from then on outside
  // edits reach the cache and the database. It shares the cache with the commands.
  if (watcher) {
    objects.change_reconciler_state =
        std::make_shared<sync::WorkspaceChangeReconcilerState>(QV_TRY(sync::start_workspace_change_reconciler(
            *objects.workspace_layout, std::move(watcher->inbox), objects.notes_tree_cache,
            make_workspace_reconciliation_stores, workspace::recent_write_tracker(), &app,
            startup_reconciliation_run(*objects.workspace_layout), objects.startup_hold)));
  }

  const auto settings = QV_TRY(load_startup_settings(*objects.workspace_layout, writer));
  objects.settings_runtime_state = std::make_shared<settings::SettingsRuntimeState>(settings);
  // Reads the history of the last runs; the dream takes a clone of it once it runs.
  objects.git_sync_runtime_state = std::make_shared<sync::GitSyncRuntimeState>(
      sync_wiring::make_git_sync_runtime_state(objects.workspace_layout->root(), *objects.settings_runtime_state));

  // Shared by the post-save worker, the source-scoped extraction trigger and the dream.
  objects.source_scoped_extraction_dispatch_state = std::make_shared<ingest::SourceScopedExtractionDispatchState>();
  objects.revision_request_dispatch_state = std::make_shared<revision::RevisionRequestProcessorDispatchState>();

  // The dream: its attempt record, its execution state and the scheduler thread
  // with the live schedule that a settings save replaces.
  auto dream_schedule = load_startup_dream_schedule(settings.dream_schedule);
  auto attempts =
      std::make_shared<dream::SqliteDreamScheduledAttemptRepository>(objects.workspace_layout->database_file());
  const auto attempt_state = QV_TRY(attempts->load_or_initialize(shared::system_clock().now()));
  auto execution_state = dream::DreamExecutionState::from_scheduled_attempt_state(attempt_state);
  auto endpoints = app.state().try_get<llm::LlmApiEndpoints>();
  auto executor = std::make_unique<dream_wiring::ProductionDreamExecutor>(
      *objects.workspace_layout, objects.settings_runtime_state, objects.git_sync_runtime_state,
      registry_extraction_provider_loader(endpoints ? *endpoints : llm::LlmApiEndpoints::configured(),
                                          registered_secret_store(app)),
      *objects.source_scoped_extraction_dispatch_state);
  auto scheduler = dream_schedule.warning
                       ? QV_TRY(dream::start_dream_scheduler_with_attempt_repository(
                             std::move(dream_schedule.schedule), std::move(executor), execution_state, attempts))
                       : QV_TRY(dream::start_dream_scheduler_with_startup_catch_up(
                             std::move(dream_schedule.schedule), std::move(executor), execution_state, attempts,
                             attempt_state, shared::system_clock().now(), objects.startup_hold));
  objects.dream_execution_state = std::make_shared<dream::DreamExecutionState>(scheduler.execution_state);
  objects.dream_scheduler_state = std::move(scheduler.scheduler_state);
  if (dream_schedule.warning) {
    QV_TRY(objects.dream_execution_state->record_configuration_error(*dream_schedule.warning));
  }

  objects.llm_api_endpoints = std::make_shared<llm::LlmApiEndpoints>(llm::LlmApiEndpoints::configured());
  // The implementations the commands of every area write files and reach the
  // core registry through.
  objects.atomic_writer = std::make_shared<workspace::StdAtomicFileWriter>();
  objects.core_registry = std::make_shared<scoring::SqliteCoreRegistryRepository>(*objects.database);

  // Recordings of an earlier run, kept for a retry or cut off while live, go.
  capture_voice_wiring::remove_leftover_audio();
  revision_wiring::report_revision_startup_recovery(revision_recovery);
  register_state_objects(app.state(), objects);
  return {};
}

StartupDreamSchedule load_startup_dream_schedule(std::string_view stored_schedule) {
  auto stored = dream::DreamSchedule::try_from_config(stored_schedule);
  if (stored) return StartupDreamSchedule{std::move(*stored), std::nullopt};
  // The default is a constant known to parse.
  auto fallback = dream::DreamSchedule::try_from_config(settings::kDefaultDreamSchedule);
  return StartupDreamSchedule{
      std::move(*fallback),
      fmt::format("invalid persisted dream_schedule `{}`; Dream fell back to default schedule: {}", stored_schedule,
                  stored.error().display())};
}

shared::Result<void> setup_app(platform::AppHandle& app) {
  return initialize_app_foundations(app);
}

}  // namespace qv::lib
