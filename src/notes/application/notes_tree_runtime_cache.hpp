#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "notes/domain/notes_folder_tree.hpp"
#include "shared/domain/mutex.hpp"
#include "shared/domain/result.hpp"
#include "workspace/domain/workspace_file_change.hpp"
#include "workspace/domain/workspace_layout.hpp"

namespace qv::notes {

// How many folders deep below "notes" the tree goes ("notes/a" is one deep).
// The tree reaches the page as nested JSON, two levels per folder, and has to
// stay well inside the 256 levels the program's own JSON reader takes; a
// runaway script or a folder copied into itself makes trees far deeper.
inline constexpr std::size_t kNoteFolderDepthLimit = 100;

// One folder of the sidebar tree.
struct NoteFolderNode {
  std::string path;  // "notes/projects/2024"
  std::string name;  // "2024"
  std::vector<NoteFolderNode> children;
  // The folder holds folders below the depth limit, which the tree leaves out.
  bool deeper_than_shown = false;

  friend bool operator==(const NoteFolderNode&, const NoteFolderNode&) = default;
};

// Folder paths below "notes" ("notes/…", never "notes" itself), byte-wise
// ordered. A scan goes one level past the depth limit, so that the tree can
// tell which folders go deeper than it shows; version-control folders (".git"
// and the like) and what lies below them are never members.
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
class NotesTreeRuntimeCache final : public NotesFolderTree {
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
      const std::vector<workspace::DebouncedWorkspaceChanges>& batches) const override;
  // A copy of the folder set, for callers that inspect it.
  shared::Result<NoteFolderSet> folder_paths() const;

 private:
  struct Shared {
    shared::Mutex mutex;
    NotesTreeRuntimeCacheState state GUARDED_BY(mutex);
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
// Every directory below the directory, to one level past the depth limit (links
// not followed, a directory walked once, version-control folders left out). A
// cut is reported once on standard error.
shared::Result<void> collect_note_folder_paths(const std::filesystem::path& directory, std::string_view prefix,
                                               NoteFolderSet& folders);
shared::Result<void> ensure_notes_tree_cache_layout(NotesTreeRuntimeCacheState& state,
                                                    const std::filesystem::path& workspace_root);
// The folders to the depth limit; one at the limit with members below it is
// marked deeper_than_shown.
std::vector<NoteFolderNode> build_note_folder_tree(const NoteFolderSet& folders);
// True for a path with a version-control folder (".git", ".hg", ".svn") among
// its components.
bool is_in_version_control_folder(std::string_view folder_path);
// The folder's depth below "notes": 0 for "notes", 1 for "notes/a".
std::size_t note_folder_depth(std::string_view folder_path);

}  // namespace qv::notes
