/*
 * Declares the note and folder commands for callers that hold the layout, the database and the
 * tree cache, while the headers of the SQLite and file adapters stay in the source file. The
 * parameter list of a function shows what its handler can reach: a layout for files, a database
 * for the registry, a cache for the notes tree. All of them are borrowed for the length of the
 * call and must outlive it. The fs_commands alias is also used by the source file, so renaming it
 * means changing both.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "filesystem/application/notes_tree_runtime_cache.hpp"
#include "filesystem/commands/note_dto.hpp"
#include "filesystem/domain/workspace_layout.hpp"
#include "shared/commands/command_result.hpp"
#include "shared/infrastructure/app_database.hpp"

namespace qv::lib {

// The note and folder commands over the registered state objects: each call
// builds the SQLite registry on the registered database and hands it to the
// notes area's handler.

namespace note_wiring {

namespace fs_commands = filesystem::commands;

// The query may be std::nullopt; it is forwarded in that form and not replaced by a default here.
shared::CommandResult<std::vector<fs_commands::NoteSummaryDto>> list_notes(
    const std::optional<fs_commands::NoteListQueryDto>& query, const shared::AppDatabase& database);

// Pass the cache object that the folder commands also receive, so that tree reads and folder
// changes work with one state.
shared::CommandResult<fs_commands::NotesTreeDto> list_notes_tree(const filesystem::WorkspaceLayout& layout,
                                                                 const shared::AppDatabase& database,
                                                                 const filesystem::NotesTreeRuntimeCache& cache);

// The note is named by its source id and not by a path, hence both the registry and the layout are
// needed.
shared::CommandResult<fs_commands::NoteDocumentDto> fetch_note_by_source_id(const std::string& source_id,
                                                                            const filesystem::WorkspaceLayout& layout,
                                                                            const shared::AppDatabase& database);

// Moving, renaming and duplicating a note share one result type, while deletion has its own. None
// of the four takes the tree cache.
shared::CommandResult<fs_commands::NoteMutationResultDto> move_note(const fs_commands::MoveNoteRequestDto& request,
                                                                    const filesystem::WorkspaceLayout& layout,
                                                                    const shared::AppDatabase& database);
shared::CommandResult<fs_commands::NoteMutationResultDto> rename_note(
    const fs_commands::RenameNoteRequestDto& request, const filesystem::WorkspaceLayout& layout,
    const shared::AppDatabase& database);
shared::CommandResult<fs_commands::DeleteNoteResultDto> delete_note(const fs_commands::DeleteNoteRequestDto& request,
                                                                    const filesystem::WorkspaceLayout& layout,
                                                                    const shared::AppDatabase& database);
shared::CommandResult<fs_commands::NoteMutationResultDto> duplicate_note(
    const fs_commands::DuplicateNoteRequestDto& request, const filesystem::WorkspaceLayout& layout,
    const shared::AppDatabase& database);

// "create_folder" needs no database; the others do.
shared::CommandResult<std::string> create_folder(const fs_commands::CreateFolderRequestDto& request,
                                                 const filesystem::WorkspaceLayout& layout,
                                                 const filesystem::NotesTreeRuntimeCache& cache);
// Renaming and moving a folder need the registry as well as the directory tree, so they take the
// database, and the cache on top of it. Both return a FolderChangeResultDto, whereas creating and
// deleting return a string.
shared::CommandResult<fs_commands::FolderChangeResultDto> rename_folder(
    const fs_commands::RenameFolderRequestDto& request, const filesystem::WorkspaceLayout& layout,
    const shared::AppDatabase& database, const filesystem::NotesTreeRuntimeCache& cache);
shared::CommandResult<fs_commands::FolderChangeResultDto> move_folder(const fs_commands::MoveFolderRequestDto& request,
                                                                      const filesystem::WorkspaceLayout& layout,
                                                                      const shared::AppDatabase& database,
                                                                      const filesystem::NotesTreeRuntimeCache& cache);
shared::CommandResult<std::string> delete_folder(const fs_commands::DeleteFolderRequestDto& request,
                                                 const filesystem::WorkspaceLayout& layout,
                                                 const shared::AppDatabase& database,
                                                 const filesystem::NotesTreeRuntimeCache& cache);

// Success carries no value, so the returned CommandResult has to be looked at to learn whether the
// policy was stored.
shared::CommandResult<void> set_note_folder_policy(const fs_commands::SetNoteFolderPolicyRequestDto& request,
                                                   const shared::AppDatabase& database);
shared::CommandResult<void> clear_note_folder_policy(const fs_commands::ClearNoteFolderPolicyRequestDto& request,
                                                     const shared::AppDatabase& database);

}  // namespace note_wiring

}  // namespace qv::lib
