#pragma once

// The git sync status kept in ".system/git-sync-status.json" for the next
// start and the interface: its JSON form (which the status reply shares) and
// the file's reader and writer.

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "shared/domain/result.hpp"
#include "sync/domain/git_sync_status.hpp"
#include "workspace/domain/atomic_writer.hpp"
#include "workspace/domain/workspace_layout.hpp"

namespace qv::sync {

// The layout of the workspace git sync works on. An empty root is the current
// directory, as the paths joined onto it were before there was a layout.
workspace::WorkspaceLayout git_sync_workspace_layout(const std::filesystem::path& workspace_root);

std::filesystem::path git_sync_status_file(const std::filesystem::path& workspace_root);
// The status as a JSON object, keys in their fixed order; the file and the status reply share it.
nlohmann::ordered_json git_sync_status_json(const GitSyncStatusSnapshot& snapshot);
// The status file's text: pretty-printed, keys in their fixed order, no final newline.
std::string git_sync_status_text(const GitSyncStatusSnapshot& snapshot);
// Reads the status file; "failed to read git sync status {}: {}" or
// "failed to parse git sync status {}: {}".
shared::Result<GitSyncStatusSnapshot> read_git_sync_status(const std::filesystem::path& workspace_root);
// Writes the status file whole through the writer (it is a cache the next write replaces).
shared::Result<void> persist_status(const workspace::AtomicWriter& writer, const std::filesystem::path& workspace_root,
                                    const GitSyncStatusSnapshot& snapshot);

// The status store over the workspace's status file.
class GitSyncStatusFile final : public GitSyncStatusStore {
 public:
  GitSyncStatusFile(workspace::WorkspaceLayout layout, std::shared_ptr<const workspace::AtomicWriter> writer)
      : layout_(std::move(layout)), writer_(std::move(writer)) {}

  shared::Result<GitSyncStatusSnapshot> read() const override;
  shared::Result<void> write(const GitSyncStatusSnapshot& snapshot) const override;

 private:
  workspace::WorkspaceLayout layout_;
  std::shared_ptr<const workspace::AtomicWriter> writer_;
};

}  // namespace qv::sync
