#pragma once

#include <string>
#include <vector>

namespace qv::filesystem {

// One change of a Markdown file seen by the change watcher. Paths are
// workspace-relative with forward slashes.
struct WorkspaceFileChange {
  enum class Kind { Create, Modify, Remove, Rename };
  enum class Area { Note, Wiki };

  Kind kind = Kind::Create;
  Area area = Area::Note;
  std::string path;      // the file, or the old path of a rename
  std::string new_path;  // the new path of a rename

  friend bool operator==(const WorkspaceFileChange&, const WorkspaceFileChange&) = default;
};

// One batch of changes closed by the watcher's debounce.
struct DebouncedWorkspaceChanges {
  std::vector<WorkspaceFileChange> changes;
};

}  // namespace qv::filesystem
