#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "notes/domain/note_directory_organizer.hpp"
#include "shared/domain/result.hpp"
#include "workspace/domain/atomic_writer.hpp"
#include "workspace/domain/port.hpp"

namespace qv::notes {

// The organizer on the real file system of one workspace. It keeps nothing but
// the root: every check reads the disk at the moment of the call.
// Where a deleted folder waits until its delete is committed.
inline constexpr std::string_view kTrashDirectory = ".system/trash";

// At start-up: a folder that a crash left in the trash goes back where it was
// (when that place is free), so that no delete loses notes it never committed.
void put_back_folders_left_aside(const std::filesystem::path& workspace_root, const workspace::AtomicWriter& writer,
                                 const workspace::DirectoryTreeRemover& remover);

class StdNoteDirectoryOrganizer final : public NoteDirectoryOrganizer {
 public:
  // The writer records where a folder set aside came from; the remover empties the trash.
  StdNoteDirectoryOrganizer(std::filesystem::path workspace_root, const workspace::AtomicWriter& writer,
                            const workspace::DirectoryTreeRemover& remover)
      : workspace_root_(std::move(workspace_root)), writer_(writer), remover_(remover) {}

  shared::Result<std::string> create_folder(std::string_view folder_path) const override;
  shared::Result<std::vector<NotePathChange>> rename_folder(std::string_view folder_path,
                                                            std::string_view new_name) const override;
  shared::Result<std::vector<NotePathChange>> move_folder(std::string_view folder_path,
                                                          std::string_view new_parent_path) const override;
  shared::Result<std::string> set_folder_aside(std::string_view folder_path) const override;
  shared::Result<void> put_back(std::string_view current_path, std::string_view recorded_path) const override;
  shared::Result<void> remove_set_aside(std::string_view aside_path) const override;
  shared::Result<NotePathChange> move_note(std::string_view note_path,
                                           std::string_view destination_folder) const override;
  shared::Result<NotePathChange> rename_note(std::string_view note_path, std::string_view new_name) const override;

 private:
  std::filesystem::path workspace_root_;
  const workspace::AtomicWriter& writer_;
  const workspace::DirectoryTreeRemover& remover_;
};

}  // namespace qv::notes
