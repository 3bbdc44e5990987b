#pragma once

// The copy of the workspace's database that git sync commits,
// ".system/git-sync/quorvellin.db", refreshed from the live database with
// "VACUUM INTO" on a connection of its own.

#include <filesystem>

#include "shared/domain/result.hpp"
#include "sync/domain/git_sync_port.hpp"
#include "workspace/domain/workspace_layout.hpp"

namespace qv::sync {

std::filesystem::path git_sync_snapshot_file(const std::filesystem::path& workspace_root);
// Refreshes the copy from the live database; nothing when there is no live database.
shared::Result<void> prepare_sqlite_snapshot(const workspace::WorkspaceLayout& layout);

class SqliteDatabaseSnapshot final : public GitSyncDatabaseSnapshot {
 public:
  explicit SqliteDatabaseSnapshot(workspace::WorkspaceLayout layout) : layout_(std::move(layout)) {}
  shared::Result<void> refresh() const override { return prepare_sqlite_snapshot(layout_); }

 private:
  workspace::WorkspaceLayout layout_;
};

}  // namespace qv::sync
