/*
 * Binds the ingest functions to concrete repositories, the application handle and the runtime
 * settings. Commands that can start an extraction go through one helper, which builds the services
 * on its stack, runs a callback with them and returns its result. The note-saving commands skip
 * that helper and pass a callback that registers the written path instead. The remaining commands
 * need only the workspace root or the database. Repositories are built afresh for each call, so
 * what lasts between calls lives in the state objects passed in or held by the application handle.
 */
#include "lib/ingest_wiring.hpp"

#include <memory>

#include "ingest/infrastructure/session_log_renderer.hpp"
#include "ingest/infrastructure/sqlite_data_source_repository.hpp"
#include "lib/extraction_wiring.hpp"
#include "sync/application/external_change_watcher.hpp"
#include "workspace/infrastructure/markdown_imported_file_repository.hpp"
#include "workspace/infrastructure/markdown_journal_entry_repository.hpp"
#include "workspace/infrastructure/markdown_web_snapshot_repository.hpp"
#include "workspace/infrastructure/recent_write_tracker.hpp"

namespace qv::lib {

namespace {

// The state is returned by value, so keeping one set of running extractions across commands
// depends on copies of this type referring to the same set. Preserve that if the type changes, or
// two commands could each believe that a source is free.
ingest::SourceScopedExtractionDispatchState dispatch_state_of(platform::AppHandle& app) {
  if (auto state = app.state().try_get<ingest::SourceScopedExtractionDispatchState>()) return *state;
  // Only a shell that skipped start-up lacks it; a private set still keeps this
  // worker's own sources apart.
  return ingest::SourceScopedExtractionDispatchState();
}

// A note a save command has just written, registered with the process-wide
// tracker the change reconciler asks.
shared::Result<void> register_written_note(const std::filesystem::path& absolute_path) {
  // The three save commands below pass this function as a callback, and its Result lets a failed
  // registration travel back to them.
  return sync::register_recent_app_written_note_path(workspace::recent_write_tracker(), absolute_path);
}

// Whether the extractions a command starts report to the interface. Silent
// ones still share the application's set of running extractions.
enum class ExtractionEvents { Sent, Silent };

// Builds the services for one command and returns by value whatever the callback returns, which is
// how one helper serves commands with different result types. The repositories are locals of this
// frame, so the callback must finish with the services before it returns and must not keep a
// reference to them.
template <class Run>
auto with_import_services(platform::AppHandle& app, ExtractionEvents events, const workspace::WorkspaceLayout& layout,
                          const shared::AppDatabase& database, const settings::SettingsRuntimeState& settings,
                          Run&& run) {
  const workspace::MarkdownImportedFileRepository files(layout.root());
  const ingest::SqliteDataSourceRepository data_sources(database);
  // The members are filled by position, so this order has to follow the declaration of
  // ImportCommandServices. The last one is the event sink: the application handle for Sent, a null
  // pointer for Silent.
  const ingest::ImportCommandServices services{
      layout.root(),
      files,
      data_sources,
      [&settings, &app]() -> shared::Result<std::shared_ptr<const ingest::ConceptExtractionPort>> {
        // Settings are loaded when the factory is called, not when the services are built. An
        // import that never asks for an extraction therefore does not load them, and a failed load
        // reaches the caller of the factory as its error. The copy is moved into the extraction,
        // which keeps it for its run. The lambda holds the settings and the application handle by
        // reference, so it must not be called after either is gone.
        auto copy = QV_TRY(settings.load());
        return make_concept_extraction(app, std::move(copy));
      },
      dispatch_state_of(app),
      events == ExtractionEvents::Sent ? &app : nullptr,
  };
  // The call is synchronous, and the repositories above are destroyed as soon as it returns.
  return run(services);
}

}  // namespace

// Takes no notes tree, so unlike the directory import it gives the ingest function no way to
// rebuild one.
shared::CommandResult<std::string> import_file_command(const std::string& path,
                                                       const std::optional<std::string>& target_folder,
                                                       const std::optional<ingest::PipelinePolicyDto>& policy,
                                                       platform::AppHandle& app,
                                                       const workspace::WorkspaceLayout& layout,
                                                       const shared::AppDatabase& database,
                                                       const settings::SettingsRuntimeState& settings) {
  return with_import_services(app, ExtractionEvents::Sent, layout, database, settings,
                              [&](const ingest::ImportCommandServices& services) {
                                return ingest::import_file(path, target_folder, policy, services);
                              });
}

shared::CommandResult<std::vector<std::string>> import_directory_command(
    const std::string& path, const std::optional<std::string>& target_folder,
    const std::optional<ingest::PipelinePolicyDto>& policy, platform::AppHandle& app,
    const workspace::WorkspaceLayout& layout, const shared::AppDatabase& database,
    const notes::NotesTreeRuntimeCache& notes_tree, const settings::SettingsRuntimeState& settings) {
  return with_import_services(app, ExtractionEvents::Sent, layout, database, settings,
                              [&](const ingest::ImportCommandServices& services) {
                                // The rebuild is passed as a callback, which leaves its timing to
                                // the ingest function and hands it the outcome. It captures the
                                // tree and the layout by reference, so it is valid only during
                                // this call.
                                return ingest::import_directory(path, target_folder, policy, services,
                                                                [&] { return notes_tree.rebuild(layout); });
                              });
}

// The draft has the same type as the one for web snapshots; the repository chosen here is what
// makes the note an imported file. With neither an application handle nor settings, this command
// has no means to start an extraction.
shared::CommandResult<std::string> save_imported_file_note_command(const ingest::WebSnapshotNoteDraftDto& draft,
                                                                   const workspace::WorkspaceLayout& layout,
                                                                   const shared::AppDatabase& database) {
  const workspace::MarkdownImportedFileRepository files(layout.root());
  const ingest::SqliteDataSourceRepository data_sources(database);
  return ingest::save_imported_file_note(draft, layout.root(), files, data_sources, register_written_note);
}

shared::CommandResult<std::string> save_journal_entry_command(const ingest::JournalEntryDraftDto& draft,
                                                              const workspace::WorkspaceLayout& layout,
                                                              const shared::AppDatabase& database) {
  const workspace::MarkdownJournalEntryRepository journal(layout.root());
  const ingest::SqliteDataSourceRepository data_sources(database);
  // The same repository fills two members of the services, so both roles work on one database. The
  // braces fill the members by position, as in the web snapshot command below.
  return ingest::save_journal_entry(draft, journal, {layout.root(), data_sources, data_sources, register_written_note});
}

// Differs from the journal command in its draft type and its Markdown repository; the database and
// the write registration are wired alike.
shared::CommandResult<std::string> save_web_snapshot_note_command(const ingest::WebSnapshotNoteDraftDto& draft,
                                                                  const workspace::WorkspaceLayout& layout,
                                                                  const shared::AppDatabase& database) {
  const workspace::MarkdownWebSnapshotRepository snapshots(layout.root());
  const ingest::SqliteDataSourceRepository data_sources(database);
  return ingest::save_web_snapshot_note(draft, snapshots,
                                        {layout.root(), data_sources, data_sources, register_written_note});
}

shared::CommandResult<std::string> import_session_log_file_command(const std::string& path, platform::AppHandle& app,
                                                                   const workspace::WorkspaceLayout& layout,
                                                                   const shared::AppDatabase& database,
                                                                   const settings::SettingsRuntimeState& settings) {
  return with_import_services(
      app, ExtractionEvents::Silent, layout, database, settings, [&](const ingest::ImportCommandServices& services) {
        // The renderer is a temporary that lives until this call ends, so the ingest function must
        // not hold on to it.
        return ingest::import_session_log_file(path, services, ingest::PythonSessionLogRenderer());
      });
}

shared::CommandResult<std::vector<std::string>> import_session_log_directory_command(
    const std::string& path, platform::AppHandle& app, const workspace::WorkspaceLayout& layout,
    const shared::AppDatabase& database, const settings::SettingsRuntimeState& settings) {
  return with_import_services(
      app, ExtractionEvents::Silent, layout, database, settings, [&](const ingest::ImportCommandServices& services) {
        return ingest::import_session_log_directory(path, services, ingest::PythonSessionLogRenderer());
      });
}

// The path may call for different kinds of import, so the ingest function gets the policy, a
// session log renderer and the tree rebuild together. Its services carry the event sink whatever
// the path turns out to be, whereas the dedicated session log commands pass a null one.
shared::CommandResult<ingest::ImportSelectedTargetResultDto> import_selected_target_command(
    const std::string& path, const std::optional<std::string>& target_folder,
    const std::optional<ingest::PipelinePolicyDto>& policy, platform::AppHandle& app,
    const workspace::WorkspaceLayout& layout, const shared::AppDatabase& database,
    const notes::NotesTreeRuntimeCache& notes_tree, const settings::SettingsRuntimeState& settings) {
  return with_import_services(
      app, ExtractionEvents::Sent, layout, database, settings, [&](const ingest::ImportCommandServices& services) {
        return ingest::import_selected_target(path, target_folder, policy, services, ingest::PythonSessionLogRenderer(),
                                              [&] { return notes_tree.rebuild(layout); });
      });
}

// Needs only the workspace root: no database is opened to it and no extraction can start from it.
shared::CommandResult<ingest::WorkspaceRootImportCandidatesDto> workspace_root_import_candidates_command(
    const workspace::WorkspaceLayout& layout) {
  return ingest::workspace_root_import_candidates(layout.root());
}

shared::CommandResult<std::vector<std::string>> import_workspace_root_markdown_candidates_command(
    platform::AppHandle& app, const workspace::WorkspaceLayout& layout, const shared::AppDatabase& database,
    const notes::NotesTreeRuntimeCache& notes_tree, const settings::SettingsRuntimeState& settings) {
  return with_import_services(
      app, ExtractionEvents::Sent, layout, database, settings, [&](const ingest::ImportCommandServices& services) {
        // No file list comes from the caller; the ingest function has only the services and the
        // rebuild to work with.
        return ingest::import_workspace_root_markdown_candidates(services, [&] { return notes_tree.rebuild(layout); });
      });
}

// The note is named by its source id rather than a path, so finding its file is left to the ingest
// function.
shared::CommandResult<std::string> import_note_file_in_place_command(const std::string& source_id,
                                                                     platform::AppHandle& app,
                                                                     const workspace::WorkspaceLayout& layout,
                                                                     const shared::AppDatabase& database,
                                                                     const notes::NotesTreeRuntimeCache& notes_tree,
                                                                     const settings::SettingsRuntimeState& settings) {
  return with_import_services(
      app, ExtractionEvents::Sent, layout, database, settings, [&](const ingest::ImportCommandServices& services) {
        return ingest::import_note_file_in_place(source_id, services, [&] { return notes_tree.rebuild(layout); });
      });
}

// Goes through the same services as the imports, so registering a file can start an extraction,
// but with a null event sink.
shared::CommandResult<std::string> register_watched_file_command(const std::string& path, platform::AppHandle& app,
                                                                 const workspace::WorkspaceLayout& layout,
                                                                 const shared::AppDatabase& database,
                                                                 const settings::SettingsRuntimeState& settings) {
  return with_import_services(app, ExtractionEvents::Silent, layout, database, settings,
                              [&](const ingest::ImportCommandServices& services) {
                                return ingest::commands::register_watched_file(path, services);
                              });
}

// The directory form returns a list of strings where the single-file form returns one; the wiring
// is otherwise the same.
shared::CommandResult<std::vector<std::string>> register_watched_directory_command(
    const std::string& path, platform::AppHandle& app, const workspace::WorkspaceLayout& layout,
    const shared::AppDatabase& database, const settings::SettingsRuntimeState& settings) {
  return with_import_services(app, ExtractionEvents::Silent, layout, database, settings,
                              [&](const ingest::ImportCommandServices& services) {
                                return ingest::commands::register_watched_directory(path, services);
                              });
}

shared::CommandResult<std::vector<ingest::WatchedSourceDto>> list_watched_files_command(
    const shared::AppDatabase& database) {
  // The repository is a temporary that lasts for this call, which is enough because the result is
  // returned as DTOs.
  return ingest::commands::list_watched_files(ingest::SqliteDataSourceRepository(database));
}

// Only the id and the database are passed on, so nothing here gives the ingest function access to
// the workspace files.
shared::CommandResult<void> unwatch_command(const std::string& source_id, const shared::AppDatabase& database) {
  return ingest::commands::unwatch(source_id, ingest::SqliteDataSourceRepository(database));
}

}  // namespace qv::lib
