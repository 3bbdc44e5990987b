/*
 * Declares the repository that keeps web snapshots as Markdown files below one workspace root,
 * along with the conversions between snapshot and document. The public write methods narrow down
 * to two private ones: write takes the mutation lock and calls write_unlocked, which does the
 * work. An optional previous path travels through both and tells a new note from a replacement.
 */
#pragma once

#include <filesystem>
#include <optional>

#include "ingest/domain/web_snapshot_repository.hpp"
#include "workspace/domain/markdown_document.hpp"
#include "workspace/infrastructure/markdown_frontmatter_codec.hpp"
#include "workspace/infrastructure/std_atomic_file_writer.hpp"

namespace qv::workspace {

// Web-snapshot notes (frontmatter type "web_snapshot") under "notes".
class MarkdownWebSnapshotRepository final : public ingest::WebSnapshotRepository {
 public:
  explicit MarkdownWebSnapshotRepository(std::filesystem::path workspace_root)
      : workspace_root_(std::move(workspace_root)) {}

  // The returned metadata carries the path as passed plus the hash and character count of the
  // body.
  shared::Result<ingest::NoteFileMetadata> save(const ingest::StoredWebSnapshot& snapshot) const override;
  shared::Result<ingest::NoteFileMetadata> save_at(const ingest::StoredWebSnapshot& snapshot,
                                                   std::string_view file_path) const override;
  // previous_path is where the snapshot lives now. If it differs from file_path, the old file
  // stays until delete_at is called for it.
  shared::Result<ingest::NoteFileMetadata> replace_at(const ingest::StoredWebSnapshot& snapshot,
                                                      std::string_view file_path,
                                                      std::string_view previous_path) const override;
  // Same checks as replace_at, but the caller must hold the workspace mutation lock.
  shared::Result<ingest::NoteFileMetadata> replace_at_unlocked(const ingest::StoredWebSnapshot& snapshot,
                                                               std::string_view file_path,
                                                               std::string_view previous_path) const override;
  shared::Result<void> delete_at(std::string_view file_path) const override;
  shared::Result<bool> file_exists(std::string_view file_path) const override;
  shared::Result<std::optional<ingest::StoredWebSnapshot>> find_by_file_path(std::string_view file_path) const override;

 private:
  // Not to be called with the lock already held; write_unlocked exists for that case.
  shared::Result<ingest::NoteFileMetadata> write(const ingest::StoredWebSnapshot& snapshot, std::string_view file_path,
                                                 std::optional<std::string_view> previous_path) const;
  // An empty previous_path means a new note, which needs a free path.
  shared::Result<ingest::NoteFileMetadata> write_unlocked(const ingest::StoredWebSnapshot& snapshot,
                                                          std::string_view file_path,
                                                          std::optional<std::string_view> previous_path) const;
  // A new or moved snapshot needs a free path; a replacement in place may only
  // overwrite the same snapshot's file.
  shared::Result<void> reject_existing_web_snapshot_file(const std::filesystem::path& resolved,
                                                         std::string_view file_path,
                                                         std::optional<std::string_view> previous_path,
                                                         const ingest::StoredWebSnapshot& snapshot) const;

  // Fixed at construction and used to resolve the path in each call.
  std::filesystem::path workspace_root_;
  MarkdownFrontmatterCodec codec_;
  StdAtomicFileWriter writer_;
};

MarkdownDocument markdown_document_from_snapshot(const ingest::StoredWebSnapshot& snapshot);
// Fails if the type is wrong, a required key is missing, or the policy or a timestamp cannot be
// parsed.
shared::Result<ingest::StoredWebSnapshot> stored_snapshot_from_document(const MarkdownDocument& document);

}  // namespace qv::workspace
