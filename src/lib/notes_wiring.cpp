/*
 * Connects the note and folder commands to the handlers in notes::commands, building the adapters
 * for each call on the stack and returning the handler's result unchanged. Two helpers do the
 * repeated work: with_note_services bundles what changes notes and folders, and with_note_files
 * bundles the Markdown repositories that read note files. Fetching a note uses the second,
 * duplicating one uses both, and the remaining reads and the policy commands build a single
 * adapter. Both helpers lend their objects to a callback, so these are valid just until that
 * callback returns.
 */
#include "lib/notes_wiring.hpp"

#include "ingest/infrastructure/sqlite_data_source_repository.hpp"
#include "ingest/infrastructure/sqlite_note_record_store.hpp"
#include "notes/commands/note_commands.hpp"
#include "notes/infrastructure/std_note_directory_organizer.hpp"
#include "workspace/infrastructure/markdown_imported_file_repository.hpp"
#include "workspace/infrastructure/markdown_journal_entry_repository.hpp"
#include "workspace/infrastructure/markdown_web_snapshot_repository.hpp"
#include "workspace/infrastructure/std_atomic_file_writer.hpp"
#include "workspace/infrastructure/std_directory_tree_remover.hpp"

namespace qv::lib::notes_wiring {

namespace {

// The organizer, the registry, the transaction and the writer of one call.
template <class Run>
auto with_note_services(const workspace::WorkspaceLayout& layout, const shared::AppDatabase& database, Run&& run) {
  // The writer and the remover come first because the organizer is constructed from them. Locals
  // are destroyed in reverse order, so the organizer is also gone before the two objects it was
  // given.
  const workspace::StdAtomicFileWriter writer;
  const workspace::StdDirectoryTreeRemover remover;
  const notes::StdNoteDirectoryOrganizer organizer(layout.root(), writer, remover);
  // Both SQLite adapters share the caller's database, so the sources and the records of one
  // command belong to the same registry.
  const ingest::SqliteDataSourceRepository sources(database);
  const ingest::SqliteNoteRecordStore records(database);
  // The bundle carries the same writer the organizer was built with, so one call works with one
  // writer. The callback runs before this frame ends, and its result comes back by value; it must
  // not refer to anything in the bundle.
  return run(notes::NoteOperationServices{layout, organizer, sources, records, writer});
}

// The Markdown repositories of the note files one call reads.
template <class Run>
auto with_note_files(const workspace::WorkspaceLayout& layout, Run&& run) {
  // The three repositories start from the same workspace root and need no database. As in
  // with_note_services, they live just as long as the callback runs.
  const workspace::MarkdownJournalEntryRepository journal_entries(layout.root());
  const workspace::MarkdownImportedFileRepository imported_files(layout.root());
  const workspace::MarkdownWebSnapshotRepository web_snapshots(layout.root());
  return run(notes::NoteFileRepositories{journal_entries, imported_files, web_snapshots});
}

}  // namespace

shared::CommandResult<std::vector<notes::commands::NoteSummaryDto>> list_notes(
    const std::optional<notes::commands::NoteListQueryDto>& query, const shared::AppDatabase& database) {
  // No layout and no Markdown repository is involved: the list is answered from the registry. An
  // empty query optional is left for the handler to interpret.
  const ingest::SqliteDataSourceRepository repository(database);
  return notes::commands::list_notes(query, repository);
}

shared::CommandResult<notes::commands::NotesTreeDto> list_notes_tree(const workspace::WorkspaceLayout& layout,
                                                                     const shared::AppDatabase& database,
                                                                     const notes::NotesTreeRuntimeCache& cache) {
  // The tree is built from the layout and the registry together with the caller's cache, which is
  // the one thing here that outlives the call.
  const ingest::SqliteDataSourceRepository repository(database);
  return notes::commands::list_notes_tree(layout, repository, cache);
}

shared::CommandResult<notes::commands::NoteDocumentDto> fetch_note_by_source_id(
    const std::string& source_id, const workspace::WorkspaceLayout& layout, const shared::AppDatabase& database) {
  const ingest::SqliteDataSourceRepository repository(database);
  // The registry adapter is created outside the callback and captured by reference. This works
  // because with_note_files calls the lambda before it returns, while the repository is still in
  // scope.
  return with_note_files(layout, [&](const auto& files) {
    return notes::commands::fetch_note_by_source_id(source_id, layout, repository, files);
  });
}

shared::CommandResult<notes::commands::NoteFrontmatterProblemDto> describe_note_frontmatter(
    const std::string& source_id, const workspace::WorkspaceLayout& layout, const shared::AppDatabase& database) {
  // Unlike the fetch above, this passes no Markdown repositories; the handler gets the layout and
  // the registry to describe the note's frontmatter.
  const ingest::SqliteDataSourceRepository repository(database);
  return notes::commands::describe_note_frontmatter(source_id, layout, repository);
}

shared::CommandResult<std::vector<std::string>> list_unreadable_notes(const workspace::WorkspaceLayout& layout,
                                                                      const shared::AppDatabase& database) {
  // No note is named here, so the handler has just the layout and the registry to go by when it
  // gathers the list.
  const ingest::SqliteDataSourceRepository repository(database);
  return notes::commands::list_unreadable_notes(layout, repository);
}

shared::CommandResult<notes::commands::NoteMutationResultDto> move_note(
    const notes::commands::MoveNoteRequestDto& request, const workspace::WorkspaceLayout& layout,
    const shared::AppDatabase& database) {
  // Request and services meet in the lambda: the request is captured by reference, the services
  // arrive as its argument, and the deduced return type carries the CommandResult through the
  // helper.
  return with_note_services(layout, database,
                            [&](const auto& services) { return notes::commands::move_note(request, services); });
}

shared::CommandResult<notes::commands::NoteMutationResultDto> rename_note(
    const notes::commands::RenameNoteRequestDto& request, const workspace::WorkspaceLayout& layout,
    const shared::AppDatabase& database) {
  return with_note_services(layout, database,
                            [&](const auto& services) { return notes::commands::rename_note(request, services); });
}

shared::CommandResult<notes::commands::DeleteNoteResultDto> delete_note(
    const notes::commands::DeleteNoteRequestDto& request, const workspace::WorkspaceLayout& layout,
    const shared::AppDatabase& database) {
  return with_note_services(layout, database,
                            [&](const auto& services) { return notes::commands::delete_note(request, services); });
}

shared::CommandResult<notes::commands::NoteMutationResultDto> duplicate_note(
    const notes::commands::DuplicateNoteRequestDto& request, const workspace::WorkspaceLayout& layout,
    const shared::AppDatabase& database) {
  // A copy needs both bundles, so the helpers are nested: the file repositories are built first
  // and stay alive around the inner call, and the handler runs while both exist. The result passes
  // back through two lambdas without being changed.
  return with_note_files(layout, [&](const auto& files) {
    return with_note_services(layout, database, [&](const auto& services) {
      return notes::commands::duplicate_note(request, services, files);
    });
  });
}

shared::CommandResult<std::string> create_folder(const notes::commands::CreateFolderRequestDto& request,
                                                 const workspace::WorkspaceLayout& layout,
                                                 const notes::NotesTreeRuntimeCache& cache) {
  // The organizer is built by hand because with_note_services would ask for a database, which this
  // command does not have. The order matters here too: writer and remover must exist before the
  // organizer that takes them.
  const workspace::StdAtomicFileWriter writer;
  const workspace::StdDirectoryTreeRemover remover;
  const notes::StdNoteDirectoryOrganizer organizer(layout.root(), writer, remover);
  return notes::commands::create_folder(request, layout, organizer, cache);
}

shared::CommandResult<notes::commands::FolderChangeResultDto> rename_folder(
    const notes::commands::RenameFolderRequestDto& request, const workspace::WorkspaceLayout& layout,
    const shared::AppDatabase& database, const notes::NotesTreeRuntimeCache& cache) {
  // The cache goes to the handler beside the bundle, since NoteOperationServices is filled without
  // it. The note commands above have no such argument.
  return with_note_services(
      layout, database, [&](const auto& services) { return notes::commands::rename_folder(request, services, cache); });
}

shared::CommandResult<notes::commands::FolderChangeResultDto> move_folder(
    const notes::commands::MoveFolderRequestDto& request, const workspace::WorkspaceLayout& layout,
    const shared::AppDatabase& database, const notes::NotesTreeRuntimeCache& cache) {
  return with_note_services(
      layout, database, [&](const auto& services) { return notes::commands::move_folder(request, services, cache); });
}

shared::CommandResult<std::string> delete_folder(const notes::commands::DeleteFolderRequestDto& request,
                                                 const workspace::WorkspaceLayout& layout,
                                                 const shared::AppDatabase& database,
                                                 const notes::NotesTreeRuntimeCache& cache) {
  // Deletion uses the same bundle, whose organizer was constructed with the directory tree
  // remover.
  return with_note_services(
      layout, database, [&](const auto& services) { return notes::commands::delete_folder(request, services, cache); });
}

shared::CommandResult<void> set_note_folder_policy(const notes::commands::SetNoteFolderPolicyRequestDto& request,
                                                   const shared::AppDatabase& database) {
  // Only the record store is built, so the handler is given no means here to touch the directory
  // tree or the cache.
  const ingest::SqliteNoteRecordStore records(database);
  return notes::commands::set_note_folder_policy(request, records);
}

shared::CommandResult<void> clear_note_folder_policy(const notes::commands::ClearNoteFolderPolicyRequestDto& request,
                                                     const shared::AppDatabase& database) {
  // Clearing takes the same route as setting, with its own request type; both must be given the
  // same database to act on the same policies.
  const ingest::SqliteNoteRecordStore records(database);
  return notes::commands::clear_note_folder_policy(request, records);
}

}  // namespace qv::lib::notes_wiring
