#pragma once

#include <filesystem>

#include "knowledge/domain/archive_file_store.hpp"
#include "shared/domain/result.hpp"

namespace qv::workspace {

// The file side of the wiki archive: a merged concept's page moves unchanged
// from "wiki/{id}.md" to "wiki/archive/{id}.md" and is later purged. Both
// operations hold the workspace mutation lock and may be repeated after an
// interruption without harm.
class FsArchiveFileStore final : public knowledge::ArchiveFileStore {
 public:
  explicit FsArchiveFileStore(std::filesystem::path workspace_root) : workspace_root_(std::move(workspace_root)) {}

  shared::Result<void> archive(const shared::ConceptId& id) const override;
  shared::Result<void> purge(const shared::ConceptId& id) const override;

  std::filesystem::path wiki_path_for(const shared::ConceptId& id) const;
  std::filesystem::path archive_path_for(const shared::ConceptId& id) const;
  shared::Result<void> ensure_archive_directory() const;

 private:
  std::filesystem::path archive_dir() const { return workspace_root_ / "wiki" / "archive"; }

  std::filesystem::path workspace_root_;
};

// Reads both files whole, the source first, and compares their bytes.
shared::Result<bool> files_have_same_content(const std::filesystem::path& source_path,
                                             const std::filesystem::path& archived_path);

}  // namespace qv::workspace
