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
  virtual shared::Result<void> delete_folder(std::string_view folder_path) const = 0;
  virtual shared::Result<NotePathChange> move_note(std::string_view note_path,
                                                   std::string_view destination_folder) const = 0;
  virtual shared::Result<NotePathChange> rename_note(std::string_view note_path, std::string_view new_name) const = 0;
};

}  // namespace qv::notes
