#pragma once

#include <optional>
#include <string>
#include <vector>

#include "filesystem/application/notes_tree_runtime_cache.hpp"
#include "filesystem/commands/note_dto.hpp"
#include "filesystem/domain/workspace_layout.hpp"
#include "ingest/domain/port.hpp"
#include "shared/commands/command_result.hpp"

// The IPC handlers of the note list, the folder tree and the note reader. The
// registry they read comes from the caller (src/lib wires the SQLite one); the
// note files are read through this area's Markdown repositories.
namespace qv::filesystem::commands {

shared::CommandResult<std::vector<NoteSummaryDto>> list_notes(const std::optional<NoteListQueryDto>& query,
                                                              const ingest::DataSourceRepository& sources);

shared::CommandResult<NotesTreeDto> list_notes_tree(const WorkspaceLayout& layout,
                                                    const ingest::NoteFolderPolicyRepository& policies,
                                                    const NotesTreeRuntimeCache& cache);

shared::CommandResult<NoteDocumentDto> fetch_note_by_source_id(const std::string& source_id,
                                                               const WorkspaceLayout& layout,
                                                               const ingest::DataSourceRepository& sources);

}  // namespace qv::filesystem::commands
