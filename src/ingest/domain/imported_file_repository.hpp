#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ingest/domain/imported_file.hpp"
#include "ingest/domain/note_file_metadata.hpp"
#include "shared/domain/result.hpp"

namespace qv::ingest {

// What rewrite_own_note_at did: where the note went, and the bytes of this
// source's own note that it replaced (none when the path was free or the
// note went to the alternative path).
struct OwnNoteRewrite {
  NoteFileMetadata written;
  std::optional<std::string> previous_bytes;
};

// Imported-file notes under "notes", addressed by workspace-relative paths
// ("notes/…/x.md"). The writes take the workspace mutation lock themselves, so
// callers must not hold it; delete_at, file_exists and find_by_file_path do not.
class ImportedFileRepository {
 public:
  virtual ~ImportedFileRepository() = default;

  // save_at with "notes/{id}.md".
  virtual shared::Result<NoteFileMetadata> save(const StoredImportedFile& file) const = 0;
  // Writes the note at the path, replacing whatever note is there.
  virtual shared::Result<NoteFileMetadata> save_at(const StoredImportedFile& file,
                                                   std::string_view file_path) const = 0;
  // Writes at the requested path when no file is there, else at the alternative
  // path when that is free; the result names the path used.
  virtual shared::Result<NoteFileMetadata> save_at_resolving_physical_collision(
      const StoredImportedFile& file, std::string_view requested_path, std::string_view alternative_path) const = 0;
  // Under the workspace mutation lock, checked right before the write: writes at
  // file_path when nothing is there or the file there is this source's own note
  // (same id and original path); otherwise at the alternative path when that is
  // free. A file of anyone else at file_path is never replaced.
  virtual shared::Result<OwnNoteRewrite> rewrite_own_note_at(const StoredImportedFile& file, std::string_view file_path,
                                                             std::string_view alternative_path) const = 0;
  // save_at without taking the workspace mutation lock, for a caller that holds it.
  virtual shared::Result<NoteFileMetadata> save_at_unlocked(const StoredImportedFile& file,
                                                            std::string_view file_path) const = 0;
  virtual shared::Result<void> delete_at(std::string_view file_path) const = 0;
  virtual shared::Result<bool> file_exists(std::string_view file_path) const = 0;
  virtual shared::Result<std::optional<StoredImportedFile>> find_by_file_path(std::string_view file_path) const = 0;

  // The exact bytes of the file at the note path, none when no file is there;
  // with restore_bytes_at a caller puts a note back as it was after a later step failed.
  virtual shared::Result<std::optional<std::string>> read_bytes_at(std::string_view file_path) const = 0;
  // Replaces the file at the note path with the bytes, under the workspace mutation lock.
  virtual shared::Result<void> restore_bytes_at(std::string_view file_path, std::string_view bytes) const = 0;
};

}  // namespace qv::ingest
