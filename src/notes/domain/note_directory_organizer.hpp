#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shared/domain/result.hpp"

namespace qv::notes {

// One renamed or moved file, both paths workspace-relative ("notes/…").
struct NotePathChange {
  std::string old_path;
  std::string new_path;

  friend bool operator==(const NotePathChange&, const NotePathChange&) = default;
};

// Every change the note and folder operations make to the directory tree under
// "notes". Each operation checks its paths, then makes one change (a directory
// creation, one rename or one recursive removal) and may still fail while
// computing its result; undoing is the caller's business. Callers hold the
// workspace mutation lock; the organizer takes none.
class NoteDirectoryOrganizer {
 public:
  virtual ~NoteDirectoryOrganizer() = default;

  virtual shared::Result<std::string> create_folder(std::string_view folder_path) const = 0;
  virtual shared::Result<std::vector<NotePathChange>> rename_folder(std::string_view folder_path,
                                                                    std::string_view new_name) const = 0;
  virtual shared::Result<std::vector<NotePathChange>> move_folder(std::string_view folder_path,
                                                                  std::string_view new_parent_path) const = 0;
  // Moves the folder whole to a hidden trash name inside the workspace and
  // answers that name (workspace-relative): nothing is read, however large the
  // folder; put_back undoes it until the delete is committed.
  virtual shared::Result<std::string> set_folder_aside(std::string_view folder_path) const = 0;
  // Renames the entry at current_path back to the path recorded before the
  // change (both workspace-relative), never over an existing entry. Undo uses
  // the recorded paths, never ones rebuilt from a name.
  virtual shared::Result<void> put_back(std::string_view current_path, std::string_view recorded_path) const = 0;
  // After the delete committed: removes the folder set aside (links inside
  // are removed, never followed); whatever is left goes at the next start.
  virtual shared::Result<void> remove_set_aside(std::string_view aside_path) const = 0;
  virtual shared::Result<NotePathChange> move_note(std::string_view note_path,
                                                   std::string_view destination_folder) const = 0;
  virtual shared::Result<NotePathChange> rename_note(std::string_view note_path, std::string_view new_name) const = 0;
};

}  // namespace qv::notes
