#pragma once

#include <optional>
#include <string_view>

#include "ingest/domain/note_file_metadata.hpp"
#include "ingest/domain/web_snapshot.hpp"
#include "shared/domain/result.hpp"

namespace qv::ingest {

// Web-snapshot notes under "notes". A new or moved snapshot needs a free path;
// only a replacement in place may overwrite, and only the same snapshot's file.
// Writes take the workspace mutation lock themselves; the others do not.
class WebSnapshotRepository {
 public:
  virtual ~WebSnapshotRepository() = default;

  // save_at with "notes/{id}.md".
  virtual shared::Result<NoteFileMetadata> save(const StoredWebSnapshot& snapshot) const = 0;
  // Writes a new note; fails when anything is already at the path.
  virtual shared::Result<NoteFileMetadata> save_at(const StoredWebSnapshot& snapshot,
                                                   std::string_view file_path) const = 0;
  // Writes at the path; previous_path is where the snapshot's file was before.
  virtual shared::Result<NoteFileMetadata> replace_at(const StoredWebSnapshot& snapshot, std::string_view file_path,
                                                      std::string_view previous_path) const = 0;
  // replace_at for a caller that already holds the workspace mutation lock.
  virtual shared::Result<NoteFileMetadata> replace_at_unlocked(const StoredWebSnapshot& snapshot,
                                                               std::string_view file_path,
                                                               std::string_view previous_path) const = 0;
  virtual shared::Result<void> delete_at(std::string_view file_path) const = 0;
  virtual shared::Result<bool> file_exists(std::string_view file_path) const = 0;
  virtual shared::Result<std::optional<StoredWebSnapshot>> find_by_file_path(std::string_view file_path) const = 0;
};

}  // namespace qv::ingest
