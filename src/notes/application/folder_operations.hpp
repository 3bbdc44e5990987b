#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "notes/application/note_operations.hpp"
#include "notes/application/notes_tree_runtime_cache.hpp"
#include "shared/domain/result.hpp"

namespace qv::notes {

struct NoteFolderChangeResult {
  std::string old_path;
  std::string new_path;
  std::vector<NotePathChange> changed_notes;
};
using NoteFolderRenameResult = NoteFolderChangeResult;
using NoteFolderMoveResult = NoteFolderChangeResult;

struct FolderRenamePlan {
  std::vector<NotePathChange> changes;
  std::vector<DataSourceSyncPlan> sync_plans;
  std::string new_folder_path;
  std::string old_folder_name;
};

struct FolderMovePlan {
  std::vector<NotePathChange> changes;
  std::vector<DataSourceSyncPlan> sync_plans;
  std::string new_folder_path;
  std::string old_parent_path;
};

// "create_folder": the organizer creates it under the lock, then the cache learns of it.
shared::Result<std::string> create_note_folder_at_path(const workspace::WorkspaceLayout& layout,
                                                       const NoteDirectoryOrganizer& organizer,
                                                       const NotesTreeRuntimeCache& cache, std::string_view parent_path,
                                                       std::string_view name);

shared::Result<FolderRenamePlan> plan_folder_rename(const NoteOperationServices& services, std::string_view old_path,
                                                    std::string_view new_name);
shared::Result<FolderMovePlan> plan_folder_move(const NoteOperationServices& services, std::string_view old_path,
                                                std::string_view new_parent);

// "rename_folder": directory, note rows, policies and effective policies in one
// transaction under the lock; the cache is patched after both are released.
shared::Result<NoteFolderRenameResult> rename_note_folder_at_path(const NoteOperationServices& services,
                                                                  const NotesTreeRuntimeCache& cache,
                                                                  std::string_view old_path, std::string_view new_name);

// The folder move inside the caller's transaction and lock: plan, organizer,
// check and row rewrite; after a failure the directory is back.
shared::Result<NoteFolderMoveResult> move_note_folder_at_path_unlocked(const NoteOperationServices& services,
                                                                       ingest::NoteRecordWriter& writer,
                                                                       std::string_view old_path,
                                                                       std::string_view new_parent,
                                                                       shared::Timestamp now);

// "move_folder": everything, the cache included, under one lock and one transaction.
shared::Result<NoteFolderMoveResult> move_note_folder(const NoteOperationServices& services,
                                                      const NotesTreeRuntimeCache& cache, std::string_view old_path,
                                                      std::string_view new_parent);

// E's text, then "; rollback failed: …" and "; folder move compensation failed: …" for what failed.
shared::DomainError compose_folder_move_error(const shared::DomainError& first, const shared::Result<void>& move_back,
                                              const shared::Result<void>& compensation);

}  // namespace qv::notes
