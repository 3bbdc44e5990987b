#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "shared/domain/result.hpp"
#include "workspace/domain/workspace_file_change.hpp"
#include "workspace/domain/workspace_layout.hpp"

namespace qv::notes {

// One folder of the sidebar tree.
struct NoteFolderNode {
  std::string path;  // "notes/projects/2024"
  std::string name;  // "2024"
  std::vector<NoteFolderNode> children;

  friend bool operator==(const NoteFolderNode&, const NoteFolderNode&) = default;
};

// Folder paths below "notes" ("notes/…", never "notes" itself), byte-wise ordered.
using NoteFolderSet = std::set<std::string>;

struct NotesTreeRuntimeCacheState {
  // The notes directory the set describes; absent until the first scan.
  std::optional<std::filesystem::path> notes_root;
  NoteFolderSet folder_paths;
};

// The folder tree of "notes" kept in memory for the sidebar, patched as folders
// change and rescanned in full only on request or for another workspace. The
// handle is cheap to copy; copies share the state. Lock order: the workspace
// mutation lock, when held, is taken before the cache's mutex.
class NotesTreeRuntimeCache {
 public:
  // An empty cache filled by a first rebuild; its failure is returned.
  static shared::Result<NotesTreeRuntimeCache> build(const workspace::WorkspaceLayout& layout);

  shared::Result<void> rebuild(const workspace::WorkspaceLayout& layout) const;
  // The top-level folders; the tree is built after the lock is released.
  shared::Result<std::vector<NoteFolderNode>> list_folders(const workspace::WorkspaceLayout& layout) const;
  shared::Result<void> record_folder_created(const workspace::WorkspaceLayout& layout,
                                             std::string_view folder_path) const;
  shared::Result<void> record_folder_deleted(const workspace::WorkspaceLayout& layout,
                                             std::string_view folder_path) const;
  shared::Result<void> record_folder_renamed(const workspace::WorkspaceLayout& layout, std::string_view old_folder_path,
                                             std::string_view new_folder_path) const;
  shared::Result<void> apply_workspace_change_batches(
      const std::filesystem::path& workspace_root,
      const std::vector<workspace::DebouncedWorkspaceChanges>& batches) const;
  // A copy of the folder set, for callers that inspect it.
  shared::Result<NoteFolderSet> folder_paths() const;

 private:
  struct Shared {
    std::mutex mutex;
    NotesTreeRuntimeCacheState state;
  };
  NotesTreeRuntimeCache() : shared_(std::make_shared<Shared>()) {}
  std::shared_ptr<Shared> shared_;
};

// Trimmed, without trailing "/"; must be "notes" or begin "notes/".
shared::Result<std::string> normalize_folder_path(std::string_view folder_path);
// The parent folder, none at the notes root ("", "." or "notes").
std::optional<std::string> parent_note_folder_path(std::string_view folder_path);
// The folder of a file, only when it begins "notes/".
std::optional<std::string> note_folder_path_from_file_path(std::string_view file_path);
std::string folder_name_from_path(std::string_view path);
void insert_folder_lineage(NoteFolderSet& folders, std::string_view folder_path);
void prune_missing_folder_lineage(NoteFolderSet& folders, const std::filesystem::path& workspace_root,
                                  std::string_view folder_path);
// Every directory below the directory (links followed, a link cycle walked once).
shared::Result<void> collect_note_folder_paths(const std::filesystem::path& directory, std::string_view prefix,
                                               NoteFolderSet& folders);
shared::Result<void> ensure_notes_tree_cache_layout(NotesTreeRuntimeCacheState& state,
                                                    const std::filesystem::path& workspace_root);
std::vector<NoteFolderNode> build_note_folder_tree(const NoteFolderSet& folders);

}  // namespace qv::notes
