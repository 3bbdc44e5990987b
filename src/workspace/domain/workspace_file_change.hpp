#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv::workspace {

// Which watched tree a change belongs to.
enum class WorkspaceChangeTree { Notes, Wiki };

// "Notes" or "Wiki": the tree's name as it appears in duplicate keys.
constexpr std::string_view workspace_change_tree_debug_text(WorkspaceChangeTree tree) noexcept {
  return tree == WorkspaceChangeTree::Notes ? "Notes" : "Wiki";
}

// One change of a Markdown file seen by the change watcher. Paths are
// workspace-relative with forward slashes and begin "notes/" or "wiki/".
struct WorkspaceFileChange {
  enum class Kind { Created, Modified, Removed, Renamed };

  Kind kind = Kind::Created;
  WorkspaceChangeTree tree = WorkspaceChangeTree::Notes;
  std::string path;  // the file, or the old path ("from") of a rename
  std::string to;    // the new path of a rename; empty otherwise

  static WorkspaceFileChange created(WorkspaceChangeTree tree, std::string path) {
    return {Kind::Created, tree, std::move(path), {}};
  }
  static WorkspaceFileChange modified(WorkspaceChangeTree tree, std::string path) {
    return {Kind::Modified, tree, std::move(path), {}};
  }
  static WorkspaceFileChange removed(WorkspaceChangeTree tree, std::string path) {
    return {Kind::Removed, tree, std::move(path), {}};
  }
  static WorkspaceFileChange renamed(WorkspaceChangeTree tree, std::string from, std::string to) {
    return {Kind::Renamed, tree, std::move(from), std::move(to)};
  }

  friend bool operator==(const WorkspaceFileChange&, const WorkspaceFileChange&) = default;
};

// One batch of changes closed by the watcher's debounce: the changes in the
// order their events arrived, without duplicates. A batch the watcher sends is
// never empty: it holds at least one change or note folder, or asks for a
// rescan.
struct DebouncedWorkspaceChanges {
  std::vector<WorkspaceFileChange> changes;
  // Set when the platform dropped events (its queue overflowed) or a whole
  // folder left a watched tree, so that the changes above are not the whole
  // story: the receiver brings every file of both trees into line again.
  bool rescan_requested = false;
  // Folders below "notes" (workspace-relative) that were created, removed or
  // renamed (both names), in arrival order without duplicates. Only the disk
  // says what each is now: a folder emptied and then removed is named here
  // after its files' removals were taken in while it was still there.
  std::vector<std::string> note_folders{};

  friend bool operator==(const DebouncedWorkspaceChanges&, const DebouncedWorkspaceChanges&) = default;
};

}  // namespace qv::workspace
