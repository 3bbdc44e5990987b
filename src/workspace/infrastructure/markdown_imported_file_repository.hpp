/*
 * Gives the ingest side its store for imported-file notes, kept as Markdown files below one
 * workspace root. Callers name notes by path text, which the methods resolve against that root on
 * each call. No note is held in memory, so a lookup reads the disk again.
 */
#pragma once

#include <filesystem>

#include "ingest/domain/imported_file_repository.hpp"
#include "workspace/infrastructure/markdown_frontmatter_codec.hpp"
#include "workspace/infrastructure/std_atomic_file_writer.hpp"

namespace qv::workspace {

// Imported-file notes (frontmatter type "imported_file") under "notes".
class MarkdownImportedFileRepository final : public ingest::ImportedFileRepository {
 public:
  // Only stores the root; whether it exists is not checked here.
  explicit MarkdownImportedFileRepository(std::filesystem::path workspace_root)
      : workspace_root_(std::move(workspace_root)) {}

  // Uses the default path derived from the file's id.
  shared::Result<ingest::NoteFileMetadata> save(const ingest::StoredImportedFile& file) const override;
  shared::Result<ingest::NoteFileMetadata> save_at(const ingest::StoredImportedFile& file,
                                                   std::string_view file_path) const override;
  // Writes only to a name where nothing exists, and fails with a validation error when both are
  // taken.
  shared::Result<ingest::NoteFileMetadata> save_at_resolving_physical_collision(
      const ingest::StoredImportedFile& file, std::string_view requested_path,
      std::string_view alternative_path) const override;
  // The result carries the former text of a replaced note, in a form that restore_bytes_at can
  // write back.
  shared::Result<ingest::OwnNoteRewrite> rewrite_own_note_at(const ingest::StoredImportedFile& file,
                                                             std::string_view file_path,
                                                             std::string_view alternative_path) const override;
  // For callers that already hold the workspace mutation lock; this method does not take it.
  shared::Result<ingest::NoteFileMetadata> save_at_unlocked(const ingest::StoredImportedFile& file,
                                                            std::string_view file_path) const override;
  shared::Result<void> delete_at(std::string_view file_path) const override;
  shared::Result<bool> file_exists(std::string_view file_path) const override;
  shared::Result<std::optional<ingest::StoredImportedFile>> find_by_file_path(
      std::string_view file_path) const override;
  shared::Result<std::optional<std::string>> read_bytes_at(std::string_view file_path) const override;
  // Writes the bytes as given, with no check that they form a valid note.
  shared::Result<void> restore_bytes_at(std::string_view file_path, std::string_view bytes) const override;

 private:
  // Writes the note at an already resolved path; the caller holds the workspace mutation lock.
  shared::Result<ingest::NoteFileMetadata> write_resolved(const ingest::StoredImportedFile& file,
                                                          std::string_view file_path,
                                                          const std::filesystem::path& resolved) const;

  std::filesystem::path workspace_root_;
  MarkdownFrontmatterCodec codec_;
  StdAtomicFileWriter writer_;
};

}  // namespace qv::workspace
