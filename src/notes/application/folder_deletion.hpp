#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "notes/application/note_operations.hpp"
#include "notes/application/notes_tree_runtime_cache.hpp"
#include "shared/domain/result.hpp"
#include "workspace/domain/atomic_writer.hpp"

namespace qv::notes {

struct DeletedFolderFileSnapshot {
  std::string path;
  std::string bytes;
};

// What a folder held before it was removed: its directories (the folder first,
// each before its subdirectories) and every file with its content.
struct DeletedFolderSnapshot {
  std::vector<std::string> directories;
  std::vector<DeletedFolderFileSnapshot> files;
};

shared::Result<void> reject_symlinked_note_folder_subtree(const std::filesystem::path& path);

// Appends the relative path of every directory below `directory` (links followed), depth first.
shared::Result<void> collect_directories_recursive(const std::filesystem::path& workspace_root,
                                                   const std::filesystem::path& directory,
                                                   std::vector<std::string>& directories);

// Writes the snapshot back: the directories, then each file through the atomic writer.
shared::Result<void> restore_note_folder_snapshot(const std::filesystem::path& workspace_root,
                                                  const DeletedFolderSnapshot& snapshot,
                                                  const workspace::AtomicWriter& writer);

shared::DomainError compose_folder_delete_error(const shared::DomainError& first,
                                                const shared::Result<void>& snapshot_result,
                                                const shared::Result<void>& record_result,
                                                const shared::Result<void>& policy_result);

// "delete_folder": the folder set aside whole (renamed into the trash, never
// read), the soft deletes of its notes, the removal of its policies, the
// refresh and the cache update, under the workspace lock and in one
// transaction; any failure puts the folder back where it was and the
// transaction takes back rows and policies. Only a committed delete removes it.
shared::Result<std::string> delete_note_folder(const NoteOperationServices& services,
                                               const NotesTreeRuntimeCache& cache, std::string_view folder_path);

}  // namespace qv::notes
