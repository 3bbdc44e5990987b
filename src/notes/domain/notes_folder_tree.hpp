#pragma once

#include <filesystem>
#include <vector>

#include "shared/domain/result.hpp"
#include "workspace/domain/workspace_file_change.hpp"

namespace qv::notes {

// The folder tree of "notes" the sidebar is drawn from, as the watcher of
// outside changes keeps it in line with the disk. Safe to call from any thread.
class NotesFolderTree {
 public:
  virtual ~NotesFolderTree() = default;
  // The folders the batches name join or leave the tree as the disk now holds
  // them; a batch that asks for a rescan has the tree read again in full.
  virtual shared::Result<void> apply_workspace_change_batches(
      const std::filesystem::path& workspace_root,
      const std::vector<workspace::DebouncedWorkspaceChanges>& batches) const = 0;
};

}  // namespace qv::notes
