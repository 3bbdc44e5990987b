#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/domain/note_record_store.hpp"
#include "ingest/domain/port.hpp"
#include "notes/application/note_listing.hpp"
#include "notes/domain/note_directory_organizer.hpp"
#include "shared/domain/result.hpp"
#include "workspace/domain/atomic_writer.hpp"
#include "workspace/domain/workspace_layout.hpp"

namespace qv::notes {

// What the note and folder operations work with. The registry is read through
// `sources` and written only through a transaction of `records`, which every
// operation begins before it takes the workspace mutation lock.
struct NoteOperationServices {
  const workspace::WorkspaceLayout& layout;
  const NoteDirectoryOrganizer& organizer;
  const ingest::DataSourceRepository& sources;
  const ingest::NoteRecordStore& records;
  const workspace::AtomicWriter& writer;
};

// One planned path change, with the live row registered at the old path.
struct DataSourceSyncPlan {
  std::string old_path;
  std::string new_path;
  std::optional<ingest::DataSourceRecord> previous_record;
};

struct NoteMutationResult {
  std::string source_id;
  std::string old_path;
  std::string new_path;
};

struct NoteDeletionResult {
  std::string source_id;
  std::string path;
};

// Checks, before anything changes, that no new path is planned twice and that
// none is registered for another live source.
shared::Result<std::vector<DataSourceSyncPlan>> preflight_data_source_sync(const std::vector<NotePathChange>& changes,
                                                                           const ingest::DataSourceRepository& sources);

// Moves each planned row to its new path in the writer's transaction.
shared::Result<void> sync_data_source_file_paths(const std::vector<DataSourceSyncPlan>& plans,
                                                 ingest::NoteRecordWriter& writer, shared::Timestamp now);

// The first error alone when both undo steps worked; else one Infrastructure
// error "{first}; rollback_error={…}; compensation_error={…}".
shared::DomainError compose_operation_error(const shared::DomainError& first, const shared::Result<void>& rollback,
                                            const shared::Result<void>& compensation);

// Whether the organizer did exactly what was planned.
bool changes_match_plan(const std::vector<NotePathChange>& done, const std::vector<DataSourceSyncPlan>& plans);

shared::Result<std::vector<DataSourceSyncPlan>> plan_note_move(const workspace::WorkspaceLayout& layout,
                                                               std::string_view note_path,
                                                               std::string_view destination_folder,
                                                               const ingest::DataSourceRepository& sources);
shared::Result<std::vector<DataSourceSyncPlan>> plan_note_rename(const workspace::WorkspaceLayout& layout,
                                                                 std::string_view note_path, std::string_view new_name,
                                                                 const ingest::DataSourceRepository& sources);

shared::Result<void> rollback_note_move(const NoteDirectoryOrganizer& organizer, std::string_view current_path,
                                        std::string_view previous_path);
shared::Result<void> rollback_note_rename(const NoteDirectoryOrganizer& organizer, std::string_view current_path,
                                          std::string_view previous_path);

// Work run in the operation's transaction after the rows follow the file, while
// the lock is still held (the move command's policy refresh).
using AfterNoteSync = std::function<shared::Result<void>(ingest::NoteRecordWriter&)>;

shared::Result<NoteMutationResult> move_note_by_source_id(const NoteOperationServices& services,
                                                          const shared::SourceId& source_id,
                                                          std::string_view new_folder,
                                                          const AfterNoteSync& after_sync = nullptr);
shared::Result<NoteMutationResult> rename_note_by_source_id(const NoteOperationServices& services,
                                                            const shared::SourceId& source_id,
                                                            std::string_view new_name);
shared::Result<NoteDeletionResult> delete_note_by_source_id(const NoteOperationServices& services,
                                                            const shared::SourceId& source_id);
shared::Result<NoteMutationResult> duplicate_note_by_source_id(const NoteOperationServices& services,
                                                               const shared::SourceId& source_id,
                                                               std::string_view new_name,
                                                               const NoteFileRepositories& notes);

// The copy a duplicate writes: always a journal entry, with the copied note's title and body.
shared::Result<ingest::StoredJournalEntry> duplicate_note_backed_source(const ingest::DataSourceRecord& record,
                                                                        std::string_view file_path,
                                                                        const NoteFileRepositories& notes,
                                                                        shared::Timestamp now);

}  // namespace qv::notes
