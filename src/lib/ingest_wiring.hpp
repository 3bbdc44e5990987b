/*
 * Declares the commands that bring sources into the workspace, save notes and manage watched
 * files. The parameters show what a command can touch: those that take the application handle and
 * the settings can start extractions, those that take the notes tree can rebuild it, and the rest
 * work on the layout or the database alone. State objects are borrowed by reference for the length
 * of the call. Outcomes, failures included, come back as a CommandResult.
 */
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ingest/commands/import_commands.hpp"
#include "ingest/commands/import_target_commands.hpp"
#include "ingest/commands/journal_commands.hpp"
#include "ingest/commands/watched_source_commands.hpp"
#include "notes/application/notes_tree_runtime_cache.hpp"
#include "platform/shell/app_handle.hpp"
#include "settings/domain/settings_runtime_state.hpp"
#include "shared/infrastructure/app_database.hpp"
#include "workspace/domain/workspace_layout.hpp"

namespace qv::lib {

// The import commands over the registered state objects: they build the
// Markdown and SQLite repositories for the call, bind the extraction entry to
// the settings copy and hand the worker the shared set of running extractions.

shared::CommandResult<std::string> import_file_command(const std::string& path,
                                                       const std::optional<std::string>& target_folder,
                                                       const std::optional<ingest::PipelinePolicyDto>& policy,
                                                       platform::AppHandle& app,
                                                       const workspace::WorkspaceLayout& layout,
                                                       const shared::AppDatabase& database,
                                                       const settings::SettingsRuntimeState& settings);

// Returns a list of strings where the single-file import returns one. The notes tree is needed
// because the import is given a callback that rebuilds it for this layout.
shared::CommandResult<std::vector<std::string>> import_directory_command(
    const std::string& path, const std::optional<std::string>& target_folder,
    const std::optional<ingest::PipelinePolicyDto>& policy, platform::AppHandle& app,
    const workspace::WorkspaceLayout& layout, const shared::AppDatabase& database,
    const notes::NotesTreeRuntimeCache& notes_tree, const settings::SettingsRuntimeState& settings);

// Takes the web snapshot draft type although the note is stored through the imported file
// repository, so a change to that DTO affects both save commands.
shared::CommandResult<std::string> save_imported_file_note_command(const ingest::WebSnapshotNoteDraftDto& draft,
                                                                   const workspace::WorkspaceLayout& layout,
                                                                   const shared::AppDatabase& database);

// The written path is registered with the process-wide tracker of recent writes, which the change
// reconciler consults. No settings are taken, so this call does not start an extraction itself.
shared::CommandResult<std::string> save_journal_entry_command(const ingest::JournalEntryDraftDto& draft,
                                                              const workspace::WorkspaceLayout& layout,
                                                              const shared::AppDatabase& database);

// Follows the same path as the journal command, with the web snapshot repository doing the
// writing.
shared::CommandResult<std::string> save_web_snapshot_note_command(const ingest::WebSnapshotNoteDraftDto& draft,
                                                                  const workspace::WorkspaceLayout& layout,
                                                                  const shared::AppDatabase& database);
// The session-log imports and the watch registrations start extractions that
// send no events.
shared::CommandResult<std::string> import_session_log_file_command(const std::string& path, platform::AppHandle& app,
                                                                   const workspace::WorkspaceLayout& layout,
                                                                   const shared::AppDatabase& database,
                                                                   const settings::SettingsRuntimeState& settings);
// Takes neither a target folder nor a policy, unlike the plain directory import, and no notes
// tree, so it cannot ask for a rebuild.
shared::CommandResult<std::vector<std::string>> import_session_log_directory_command(
    const std::string& path, platform::AppHandle& app, const workspace::WorkspaceLayout& layout,
    const shared::AppDatabase& database, const settings::SettingsRuntimeState& settings);
// One entry for a path whose kind the caller need not know. Its extractions report to the
// interface, even where the dedicated session log commands would stay silent.
shared::CommandResult<ingest::ImportSelectedTargetResultDto> import_selected_target_command(
    const std::string& path, const std::optional<std::string>& target_folder,
    const std::optional<ingest::PipelinePolicyDto>& policy, platform::AppHandle& app,
    const workspace::WorkspaceLayout& layout, const shared::AppDatabase& database,
    const notes::NotesTreeRuntimeCache& notes_tree, const settings::SettingsRuntimeState& settings);
// Reports candidates from the workspace root alone; importing them is the separate command that
// follows.
shared::CommandResult<ingest::WorkspaceRootImportCandidatesDto> workspace_root_import_candidates_command(
    const workspace::WorkspaceLayout& layout);
// Takes no selection, so a choice made from the reported candidates cannot be passed in here.
shared::CommandResult<std::vector<std::string>> import_workspace_root_markdown_candidates_command(
    platform::AppHandle& app, const workspace::WorkspaceLayout& layout, const shared::AppDatabase& database,
    const notes::NotesTreeRuntimeCache& notes_tree, const settings::SettingsRuntimeState& settings);

// Expects the id of a source, not a path. Both the database and the notes tree are needed: one for
// the source's record, the other for the rebuild callback.
shared::CommandResult<std::string> import_note_file_in_place_command(const std::string& source_id,
                                                                     platform::AppHandle& app,
                                                                     const workspace::WorkspaceLayout& layout,
                                                                     const shared::AppDatabase& database,
                                                                     const notes::NotesTreeRuntimeCache& notes_tree,
                                                                     const settings::SettingsRuntimeState& settings);

// Needs the settings and the application handle because registering a file can start an
// extraction, although that extraction sends no events.
shared::CommandResult<std::string> register_watched_file_command(const std::string& path, platform::AppHandle& app,
                                                                 const workspace::WorkspaceLayout& layout,
                                                                 const shared::AppDatabase& database,
                                                                 const settings::SettingsRuntimeState& settings);
// Has the same needs as the single-file registration and returns a list of strings instead of one.
shared::CommandResult<std::vector<std::string>> register_watched_directory_command(
    const std::string& path, platform::AppHandle& app, const workspace::WorkspaceLayout& layout,
    const shared::AppDatabase& database, const settings::SettingsRuntimeState& settings);
// Depends on the database alone, so it can be called without a layout or settings.
shared::CommandResult<std::vector<ingest::WatchedSourceDto>> list_watched_files_command(
    const shared::AppDatabase& database);
// Success carries no value, so a caller that shows the watched sources has to list them again to
// see the change.
shared::CommandResult<void> unwatch_command(const std::string& source_id, const shared::AppDatabase& database);

}  // namespace qv::lib
