/*
 * Connects the note and folder commands to their handlers in fs_commands. Each function takes the
 * workspace layout, database and tree cache it needs by reference, builds the adapters its handler
 * expects as locals, calls the handler of the same name and returns the result unchanged. Plain
 * reads build just the data source repository, while commands that change notes, and those that
 * rename, move or delete folders, go through with_note_services, which bundles the layout with
 * four adapters. Nothing is kept here between calls, so two calls share no more than what the
 * caller passes to both.
 */
#include "lib/note_command_wiring.hpp"

#include "filesystem/commands/note_commands.hpp"
#include "filesystem/infrastructure/std_atomic_file_writer.hpp"
#include "filesystem/infrastructure/std_note_directory_organizer.hpp"
#include "ingest/infrastructure/sqlite_data_source_repository.hpp"
#include "ingest/infrastructure/sqlite_note_record_store.hpp"

namespace qv::lib::note_wiring {

namespace {

// The organizer, the registry, the transaction and the writer of one call.
template <class Run>
auto with_note_services(const filesystem::WorkspaceLayout& layout, const shared::AppDatabase& database, Run&& run) {
  // The adapters are locals that live until run returns, so a handler can use them for the whole
  // call, but its result must not hold a pointer or reference into them. The plain auto return
  // type gives the result back by value.
  const filesystem::StdNoteDirectoryOrganizer organizer(layout.root());
  // Sources and records are built on the same database, so both sides of one command look at a
  // single registry.
  const ingest::SqliteDataSourceRepository sources(database);
  const ingest::SqliteNoteRecordStore records(database);
  const filesystem::StdAtomicFileWriter writer;
  // run is called on the spot and not stored, which is why the lambdas below can capture request
  // and cache by reference.
  return run(filesystem::NoteOperationServices{layout, organizer, sources, records, writer});
}

}  // namespace

shared::CommandResult<std::vector<fs_commands::NoteSummaryDto>> list_notes(
    const std::optional<fs_commands::NoteListQueryDto>& query, const shared::AppDatabase& database) {
  // Listing is answered without a layout: the handler gets the query and the registry. An absent
  // query travels on as an empty optional, and the handler decides what that means.
  const ingest::SqliteDataSourceRepository repository(database);
  return fs_commands::list_notes(query, repository);
}

shared::CommandResult<fs_commands::NotesTreeDto> list_notes_tree(const filesystem::WorkspaceLayout& layout,
                                                                 const shared::AppDatabase& database,
                                                                 const filesystem::NotesTreeRuntimeCache& cache) {
  // The cache is borrowed from the caller. The folder commands below take one too, and they must
  // be given the same object, or what one call leaves in it would not be there for the next.
  const ingest::SqliteDataSourceRepository repository(database);
  return fs_commands::list_notes_tree(layout, repository, cache);
}

shared::CommandResult<fs_commands::NoteDocumentDto> fetch_note_by_source_id(const std::string& source_id,
                                                                            const filesystem::WorkspaceLayout& layout,
                                                                            const shared::AppDatabase& database) {
  const ingest::SqliteDataSourceRepository repository(database);
  return fs_commands::fetch_note_by_source_id(source_id, layout, repository);
}

shared::CommandResult<fs_commands::NoteMutationResultDto> move_note(const fs_commands::MoveNoteRequestDto& request,
                                                                    const filesystem::WorkspaceLayout& layout,
                                                                    const shared::AppDatabase& database) {
  // The lambda's result type becomes the result type of with_note_services, so a failure from the
  // handler reaches the caller as it is.
  return with_note_services(layout, database, [&](const auto& services) { return fs_commands::move_note(request, services); });
}

shared::CommandResult<fs_commands::NoteMutationResultDto> rename_note(
    const fs_commands::RenameNoteRequestDto& request, const filesystem::WorkspaceLayout& layout,
    const shared::AppDatabase& database) {
  return with_note_services(layout, database,
                            [&](const auto& services) { return fs_commands::rename_note(request, services); });
}

shared::CommandResult<fs_commands::DeleteNoteResultDto> delete_note(const fs_commands::DeleteNoteRequestDto& request,
                                                                    const filesystem::WorkspaceLayout& layout,
                                                                    const shared::AppDatabase& database) {
  return with_note_services(layout, database,
                            [&](const auto& services) { return fs_commands::delete_note(request, services); });
}

shared::CommandResult<fs_commands::NoteMutationResultDto> duplicate_note(
    const fs_commands::DuplicateNoteRequestDto& request, const filesystem::WorkspaceLayout& layout,
    const shared::AppDatabase& database) {
  return with_note_services(layout, database,
                            [&](const auto& services) { return fs_commands::duplicate_note(request, services); });
}

shared::CommandResult<std::string> create_folder(const fs_commands::CreateFolderRequestDto& request,
                                                 const filesystem::WorkspaceLayout& layout,
                                                 const filesystem::NotesTreeRuntimeCache& cache) {
  // Creating a folder needs just the organizer, so the full bundle is not built and no database
  // has to be at hand.
  const filesystem::StdNoteDirectoryOrganizer organizer(layout.root());
  return fs_commands::create_folder(request, layout, organizer, cache);
}

shared::CommandResult<fs_commands::FolderChangeResultDto> rename_folder(
    const fs_commands::RenameFolderRequestDto& request, const filesystem::WorkspaceLayout& layout,
    const shared::AppDatabase& database, const filesystem::NotesTreeRuntimeCache& cache) {
  // The cache is not part of the bundle, so the lambda captures it and passes it as a separate
  // argument.
  return with_note_services(layout, database,
                            [&](const auto& services) { return fs_commands::rename_folder(request, services, cache); });
}

shared::CommandResult<fs_commands::FolderChangeResultDto> move_folder(const fs_commands::MoveFolderRequestDto& request,
                                                                      const filesystem::WorkspaceLayout& layout,
                                                                      const shared::AppDatabase& database,
                                                                      const filesystem::NotesTreeRuntimeCache& cache) {
  return with_note_services(layout, database,
                            [&](const auto& services) { return fs_commands::move_folder(request, services, cache); });
}

shared::CommandResult<std::string> delete_folder(const fs_commands::DeleteFolderRequestDto& request,
                                                 const filesystem::WorkspaceLayout& layout,
                                                 const shared::AppDatabase& database,
                                                 const filesystem::NotesTreeRuntimeCache& cache) {
  return with_note_services(layout, database,
                            [&](const auto& services) { return fs_commands::delete_folder(request, services, cache); });
}

shared::CommandResult<void> set_note_folder_policy(const fs_commands::SetNoteFolderPolicyRequestDto& request,
                                                   const shared::AppDatabase& database) {
  // A policy change works through the record store alone. The handler receives no layout,
  // organizer or cache.
  const ingest::SqliteNoteRecordStore records(database);
  return fs_commands::set_note_folder_policy(request, records);
}

shared::CommandResult<void> clear_note_folder_policy(const fs_commands::ClearNoteFolderPolicyRequestDto& request,
                                                     const shared::AppDatabase& database) {
  const ingest::SqliteNoteRecordStore records(database);
  return fs_commands::clear_note_folder_policy(request, records);
}

}  // namespace qv::lib::note_wiring
