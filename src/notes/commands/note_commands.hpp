#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ingest/domain/note_record_store.hpp"
#include "ingest/domain/port.hpp"
#include "notes/application/note_operations.hpp"
#include "notes/application/notes_tree_runtime_cache.hpp"
#include "notes/commands/note_dto.hpp"
#include "shared/commands/command_result.hpp"
#include "workspace/domain/workspace_layout.hpp"

// The IPC handlers of the note list, the folder tree and the note reader. The
// registry they read comes from the caller (src/lib wires the SQLite one); the
// note files are read through the file repositories the caller hands in.
namespace qv::notes::commands {

shared::CommandResult<std::vector<NoteSummaryDto>> list_notes(const std::optional<NoteListQueryDto>& query,
                                                              const ingest::DataSourceRepository& sources);

shared::CommandResult<NotesTreeDto> list_notes_tree(const workspace::WorkspaceLayout& layout,
                                                    const ingest::NoteFolderPolicyRepository& policies,
                                                    const NotesTreeRuntimeCache& cache);

// A note whose file holds front matter the notes' dialect does not read (a
// shape other tools write) fails with this code; "describe_note_frontmatter"
// then says where and what.
inline constexpr const char* kNoteFrontmatterUnsupportedCode = "validation.note.frontmatter_unsupported";

shared::CommandResult<NoteDocumentDto> fetch_note_by_source_id(const std::string& source_id,
                                                               const workspace::WorkspaceLayout& layout,
                                                               const ingest::DataSourceRepository& sources,
                                                               const NoteFileRepositories& files);

// "describe_note_frontmatter": where and why the note's front matter is not
// read, or null when it is.
shared::CommandResult<NoteFrontmatterProblemDto> describe_note_frontmatter(const std::string& source_id,
                                                                           const workspace::WorkspaceLayout& layout,
                                                                           const ingest::DataSourceRepository& sources);

// "list_unreadable_notes": the ids of the notes "describe_note_frontmatter"
// has a problem for, so that their rows can say so before they are opened.
shared::CommandResult<std::vector<std::string>> list_unreadable_notes(const workspace::WorkspaceLayout& layout,
                                                                      const ingest::DataSourceRepository& sources);

// The note and folder operations. Request texts pass on as received.
shared::CommandResult<NoteMutationResultDto> move_note(const MoveNoteRequestDto& request,
                                                       const NoteOperationServices& services);
shared::CommandResult<NoteMutationResultDto> rename_note(const RenameNoteRequestDto& request,
                                                         const NoteOperationServices& services);
shared::CommandResult<DeleteNoteResultDto> delete_note(const DeleteNoteRequestDto& request,
                                                       const NoteOperationServices& services);
shared::CommandResult<NoteMutationResultDto> duplicate_note(const DuplicateNoteRequestDto& request,
                                                            const NoteOperationServices& services,
                                                            const NoteFileRepositories& files);

shared::CommandResult<std::string> create_folder(const CreateFolderRequestDto& request,
                                                 const workspace::WorkspaceLayout& layout,
                                                 const NoteDirectoryOrganizer& organizer,
                                                 const NotesTreeRuntimeCache& cache);
shared::CommandResult<FolderChangeResultDto> rename_folder(const RenameFolderRequestDto& request,
                                                           const NoteOperationServices& services,
                                                           const NotesTreeRuntimeCache& cache);
shared::CommandResult<FolderChangeResultDto> move_folder(const MoveFolderRequestDto& request,
                                                         const NoteOperationServices& services,
                                                         const NotesTreeRuntimeCache& cache);
shared::CommandResult<std::string> delete_folder(const DeleteFolderRequestDto& request,
                                                 const NoteOperationServices& services,
                                                 const NotesTreeRuntimeCache& cache);

shared::CommandResult<void> set_note_folder_policy(const SetNoteFolderPolicyRequestDto& request,
                                                   const ingest::NoteRecordStore& records);
shared::CommandResult<void> clear_note_folder_policy(const ClearNoteFolderPolicyRequestDto& request,
                                                     const ingest::NoteRecordStore& records);

}  // namespace qv::notes::commands
