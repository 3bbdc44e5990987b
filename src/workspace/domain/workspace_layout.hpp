/*
 * Derives the locations of a workspace's notes, wiki, settings, database and state files from one
 * root path. The constructor is private, so a layout starts from one of the two factories, and the
 * accessors then build their paths anew at each call. The system directory and the database file
 * get their places from shared functions rather than from names written here.
 */
#pragma once

#include <filesystem>

#include "shared/domain/result.hpp"
#include "shared/domain/workspace_files.hpp"

namespace qv::workspace {

// Where everything of one workspace lives. Paths are computed by joining fixed
// names onto the root; nothing is looked up on disk.
class WorkspaceLayout {
 public:
  // Refuses only an empty path; a relative root is accepted, and "w" then gives "w/notes".
  static shared::Result<WorkspaceLayout> create(std::filesystem::path root);
  static shared::Result<WorkspaceLayout> from_documents_dir(const std::filesystem::path& documents_dir);

  const std::filesystem::path& root() const noexcept { return root_; }
  std::filesystem::path notes_dir() const { return join("notes"); }
  std::filesystem::path wiki_dir() const { return join("wiki"); }
  std::filesystem::path wiki_archive_dir() const { return wiki_dir() / "archive"; }
  std::filesystem::path system_dir() const { return shared::workspace_system_dir(root_); }
  std::filesystem::path logs_dir() const { return system_dir() / "logs"; }
  std::filesystem::path settings_file() const { return system_dir() / "config.yaml"; }
  std::filesystem::path database_file() const { return shared::workspace_database_file(root_); }
  std::filesystem::path startup_reconciliation_state_file() const {
    return system_dir() / "startup-reconciliation-state.json";
  }
  std::filesystem::path git_sync_status_file() const { return system_dir() / "git-sync-status.json"; }
  std::filesystem::path git_sync_snapshot_file() const { return system_dir() / "git-sync" / "quorvellin.db"; }
  std::filesystem::path legacy_local_whisper_models_dir() const { return system_dir() / "models" / "whisper"; }
  std::filesystem::path schema_file() const { return join("SCHEMA.md"); }
  std::filesystem::path gitignore_file() const { return join(".gitignore"); }
  // Has the same file name as settings_file but lies in the root, not in the system directory.
  std::filesystem::path legacy_settings_file() const { return join("config.yaml"); }
  // Differs from schema_file in letter case alone, so on a file system that ignores case both
  // paths name the same file.
  std::filesystem::path legacy_schema_file() const { return join("schema.md"); }

 private:
  explicit WorkspaceLayout(std::filesystem::path root) : root_(std::move(root)) {}
  // Joins onto the root without doubling a trailing separator.
  std::filesystem::path join(const char* name) const;
  std::filesystem::path root_;
};

}  // namespace qv::workspace
