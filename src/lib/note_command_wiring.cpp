#include "lib/note_command_wiring.hpp"

#include "filesystem/commands/note_commands.hpp"
#include "ingest/infrastructure/sqlite_data_source_repository.hpp"

namespace qv::lib::note_wiring {

shared::CommandResult<std::vector<fs_commands::NoteSummaryDto>> list_notes(
    const std::optional<fs_commands::NoteListQueryDto>& query, const shared::AppDatabase& database) {
  const ingest::SqliteDataSourceRepository repository(database);
  return fs_commands::list_notes(query, repository);
}

shared::CommandResult<fs_commands::NotesTreeDto> list_notes_tree(const filesystem::WorkspaceLayout& layout,
                                                                 const shared::AppDatabase& database,
                                                                 const filesystem::NotesTreeRuntimeCache& cache) {
  const ingest::SqliteDataSourceRepository repository(database);
  return fs_commands::list_notes_tree(layout, repository, cache);
}

shared::CommandResult<fs_commands::NoteDocumentDto> fetch_note_by_source_id(const std::string& source_id,
                                                                            const filesystem::WorkspaceLayout& layout,
                                                                            const shared::AppDatabase& database) {
  const ingest::SqliteDataSourceRepository repository(database);
  return fs_commands::fetch_note_by_source_id(source_id, layout, repository);
}

}  // namespace qv::lib::note_wiring
