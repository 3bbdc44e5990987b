/*
 * Declares the commands that a caller can run on notes and folders with the layout, database and
 * tree cache it holds, without having to include the adapters behind them. The layout is a
 * workspace::WorkspaceLayout and the request and result types come from notes::commands, so they
 * are not interchangeable with those of the similarly named note_wiring functions. Arguments are
 * borrowed for the call, and each outcome, failure included, comes back in a CommandResult.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "notes/application/notes_tree_runtime_cache.hpp"
#include "notes/commands/note_dto.hpp"
#include "shared/commands/command_result.hpp"
#include "shared/infrastructure/app_database.hpp"
#include "workspace/domain/workspace_layout.hpp"

namespace qv::lib {

// The note and folder commands over the registered state objects: each call
// builds the SQLite registry on the registered database and hands it to the
// notes area's handler.

namespace notes_wiring {

// std::nullopt is accepted as a query and reaches the handler as it is.
shared::CommandResult<std::vector<notes::commands::NoteSummaryDto>> list_notes(
    const std::optional<notes::commands::NoteListQueryDto>& query, const shared::AppDatabase& database);

// The cache must be the one handed to the folder commands, as it is the state that tree reads and
// folder changes have in common.
shared::CommandResult<notes::commands::NotesTreeDto> list_notes_tree(const workspace::WorkspaceLayout& layout,
                                                                     const shared::AppDatabase& database,
                                                                     const notes::NotesTreeRuntimeCache& cache);

// Needs the layout besides the database because the note's Markdown file is read under the
// workspace root.
shared::CommandResult<notes::commands::NoteDocumentDto> fetch_note_by_source_id(
    const std::string& source_id, const workspace::WorkspaceLayout& layout, const shared::AppDatabase& database);

// Takes the same arguments as the fetch but returns a description of the frontmatter problem in
// place of a document.
shared::CommandResult<notes::commands::NoteFrontmatterProblemDto> describe_note_frontmatter(
    const std::string& source_id, const workspace::WorkspaceLayout& layout, const shared::AppDatabase& database);

// Covers the whole workspace and so takes no source id; it returns plain strings, not summaries.
shared::CommandResult<std::vector<std::string>> list_unreadable_notes(const workspace::WorkspaceLayout& layout,
                                                                      const shared::AppDatabase& database);

// The four note changes that follow take no tree cache, so a caller cannot expect them to update
// the one it holds.
shared::CommandResult<notes::commands::NoteMutationResultDto> move_note(
    const notes::commands::MoveNoteRequestDto& request, const workspace::WorkspaceLayout& layout,
    const shared::AppDatabase& database);
shared::CommandResult<notes::commands::NoteMutationResultDto> rename_note(
    const notes::commands::RenameNoteRequestDto& request, const workspace::WorkspaceLayout& layout,
    const shared::AppDatabase& database);
shared::CommandResult<notes::commands::DeleteNoteResultDto> delete_note(
    const notes::commands::DeleteNoteRequestDto& request, const workspace::WorkspaceLayout& layout,
    const shared::AppDatabase& database);
shared::CommandResult<notes::commands::NoteMutationResultDto> duplicate_note(
    const notes::commands::DuplicateNoteRequestDto& request, const workspace::WorkspaceLayout& layout,
    const shared::AppDatabase& database);

// "create_folder" needs no database; the others do.
shared::CommandResult<std::string> create_folder(const notes::commands::CreateFolderRequestDto& request,
                                                 const workspace::WorkspaceLayout& layout,
                                                 const notes::NotesTreeRuntimeCache& cache);
// Renaming and moving return a FolderChangeResultDto and take the cache as well as the database,
// because the handler works on the registry, the directories and the cached tree in one call.
shared::CommandResult<notes::commands::FolderChangeResultDto> rename_folder(
    const notes::commands::RenameFolderRequestDto& request, const workspace::WorkspaceLayout& layout,
    const shared::AppDatabase& database, const notes::NotesTreeRuntimeCache& cache);
shared::CommandResult<notes::commands::FolderChangeResultDto> move_folder(
    const notes::commands::MoveFolderRequestDto& request, const workspace::WorkspaceLayout& layout,
    const shared::AppDatabase& database, const notes::NotesTreeRuntimeCache& cache);
shared::CommandResult<std::string> delete_folder(const notes::commands::DeleteFolderRequestDto& request,
                                                 const workspace::WorkspaceLayout& layout,
                                                 const shared::AppDatabase& database,
                                                 const notes::NotesTreeRuntimeCache& cache);

// Policies are kept in the registry, so the database is enough. With no value on success, the
// result is useful only for telling success from failure.
shared::CommandResult<void> set_note_folder_policy(const notes::commands::SetNoteFolderPolicyRequestDto& request,
                                                   const shared::AppDatabase& database);
shared::CommandResult<void> clear_note_folder_policy(const notes::commands::ClearNoteFolderPolicyRequestDto& request,
                                                     const shared::AppDatabase& database);

}  // namespace notes_wiring

}  // namespace qv::lib
