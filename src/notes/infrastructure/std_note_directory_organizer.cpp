/*
 * Carries out changes to the notes tree of one workspace directly on the disk. The folder and note
 * operations turn workspace-relative text into a path, refuse what does not fit, and only then
 * create or rename; refusals come back as invalid (validation) errors, file-system failures as
 * broken (infrastructure) ones. Deleting a folder takes two steps: set_folder_aside renames it
 * into the trash, then remove_set_aside destroys it or put_back returns it. A ".origin" file
 * beside the trashed folder holds its old path, and put_back_folders_left_aside uses it at
 * start-up to decide between restoring and removing.
 */
#include "notes/infrastructure/std_note_directory_organizer.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <set>
#include <system_error>

#include "notes/application/note_tree_paths.hpp"
#include "shared/domain/diagnostics.hpp"
#include "shared/domain/unicode.hpp"
#include "shared/infrastructure/contained_paths.hpp"
#include "shared/infrastructure/file_access.hpp"

namespace qv::notes {

namespace fs = std::filesystem;
using shared::broken;
using shared::invalid;
using shared::Result;
using shared::system_error_text;

namespace {

bool is_directory_at(const fs::path& path) {
  return shared::is_existing_directory(path);
}
bool is_note_file(const fs::path& path) {
  return is_regular_note_file(path);
}

// Whether the two name the same file, so that a rename onto itself is allowed.
bool same_file(const fs::path& first, const fs::path& second) {
  // A path that cannot be examined counts as a different file, so callers then keep refusing an
  // occupied target.
  std::error_code error;
  const bool same = fs::equivalent(first, second, error);
  return !error && same;
}

// For the text of a result only: the rename itself uses the raw file name, which need not be valid
// UTF-8.
std::string utf8_name(const fs::path& path) {
  return shared::to_valid_utf8_lossy(path.filename().string());
}

// The old path is echoed as the caller wrote it, while the new one is derived from the place on
// disk.
Result<NotePathChange> change_to(const fs::path& workspace_root, std::string_view old_path, const fs::path& target) {
  std::string new_path = QV_TRY(shared::relative_workspace_path(workspace_root, target));
  return NotePathChange{std::string(old_path), std::move(new_path)};
}

}  // namespace

Result<std::string> StdNoteDirectoryOrganizer::create_folder(std::string_view folder_path) const {
  const fs::path resolved = QV_TRY(resolve_note_tree_path(workspace_root_, folder_path));
  if (is_notes_root(workspace_root_, resolved)) return invalid("notes root cannot be created explicitly");
  std::error_code error;
  // Missing parents are created too, and a folder that already exists is a success. An error is
  // also forgiven when the directory stands there afterwards, for example because another process
  // made it in the meantime.
  fs::create_directories(resolved, error);
  if (error && !is_directory_at(resolved)) {
    return broken(fmt::format("failed to create note folder {}: {}", resolved.string(), system_error_text(error)));
  }
  return std::string(folder_path);
}

// The refusals come before the trash directory is made, so a refused delete leaves the disk as it
// was. The answer is the name to pass to put_back or remove_set_aside.
Result<std::string> StdNoteDirectoryOrganizer::set_folder_aside(std::string_view folder_path) const {
  const fs::path resolved = QV_TRY(resolve_note_tree_path(workspace_root_, folder_path));
  if (is_notes_root(workspace_root_, resolved)) return invalid("notes root cannot be deleted");
  if (!is_directory_at(resolved)) return invalid(fmt::format("note folder '{}' does not exist", folder_path));
  QV_TRY(reject_symlinked_subtree(workspace_root_ / fs::path(folder_path)));
  const fs::path trash = workspace_root_ / kTrashDirectory;
  std::error_code error;
  fs::create_directories(trash, error);
  if (error) {
    return broken(fmt::format("failed to create note folder trash {}: {}", trash.string(), system_error_text(error)));
  }
  const std::string aside = fmt::format("{}/{}", kTrashDirectory, workspace::writer_temporary_name());
  // Where it came from goes first, so that a start after a crash can put it back.
  QV_TRY(writer_.write_bytes(workspace_root_ / (aside + ".origin"), folder_path));
  // RENAME_NOREPLACE makes the existence check and the rename one step in the kernel; a plain
  // rename could replace an empty directory already at the target.
  if (::renameat2(AT_FDCWD, resolved.c_str(), AT_FDCWD, (workspace_root_ / aside).c_str(), RENAME_NOREPLACE) != 0) {
    // Saved at once, because the unlink below may overwrite errno. The origin file goes since no
    // folder was set aside for it to describe.
    const int code = errno;
    ::unlink((workspace_root_ / (aside + ".origin")).c_str());
    return broken(fmt::format("failed to delete note folder {}: {}", resolved.string(), system_error_text(code)));
  }
  return aside;
}

Result<void> StdNoteDirectoryOrganizer::remove_set_aside(std::string_view aside_path) const {
  // The delete is committed: without its origin the folder is no longer put
  // back, and whatever the removal leaves goes at the next start.
  ::unlink((workspace_root_ / (std::string(aside_path) + ".origin")).c_str());
  const fs::path aside = workspace_root_ / fs::path(aside_path);
  if (auto removed = remover_.remove_tree(aside); !removed) {
    return broken(fmt::format("failed to delete note folder {}: {}", aside.string(), removed.error().message()));
  }
  return {};
}

// Undoes renames and moves as well as deletes: after notes/a became notes/b, the call is
// put_back("notes/b", "notes/a").
Result<void> StdNoteDirectoryOrganizer::put_back(std::string_view current_path, std::string_view recorded_path) const {
  const fs::path current = workspace_root_ / fs::path(current_path);
  const fs::path recorded = workspace_root_ / fs::path(recorded_path);
  // The rename creates no directories, so the parent of the recorded path must still exist; an
  // occupied recorded path makes it fail with both entries untouched.
  if (::renameat2(AT_FDCWD, current.c_str(), AT_FDCWD, recorded.c_str(), RENAME_NOREPLACE) != 0) {
    const int code = errno;
    return broken(
        fmt::format("failed to put {} back at {}: {}", current.string(), recorded.string(), system_error_text(code)));
  }
  // Only after the rename has succeeded: were the origin removed first, a crash in between would
  // leave a folder that the next start takes for a committed delete and removes.
  if (std::string_view(current_path).starts_with(kTrashDirectory)) {
    ::unlink((workspace_root_ / (std::string(current_path) + ".origin")).c_str());
  }
  return {};
}

void put_back_folders_left_aside(const fs::path& workspace_root, const workspace::AtomicWriter& writer,
                                 const workspace::DirectoryTreeRemover& remover) {
  const fs::path trash = workspace_root / kTrashDirectory;
  // The entries are collected before any is handled, because the second loop renames and removes
  // things in the very directory being listed. If there is no trash directory, the list stays
  // empty and nothing happens.
  std::vector<fs::path> entries;
  std::error_code error;
  for (fs::directory_iterator it(trash, error), end; !error && it != end; it.increment(error)) {
    entries.push_back(it->path());
  }
  const StdNoteDirectoryOrganizer organizer(workspace_root, writer, remover);
  for (const fs::path& entry : entries) {
    // Origin files are not handled on their own; each is looked up through the folder it belongs
    // to.
    if (entry.extension() == ".origin") continue;
    // concat appends without a separator, so a folder "t1" leads to "t1.origin" beside it; the /
    // operator would look inside the folder.
    const fs::path origin_file = fs::path(entry).concat(".origin");
    const auto origin = shared::read_file_bytes(origin_file, shared::SymlinkPolicy::Refuse);
    if (!origin) {
      // A delete that committed and then could not finish its removal.
      if (auto removed = remover.remove_tree(entry); !removed) {
        shared::report("failed to empty the note folder trash {}: {}", entry.string(), removed.error().message());
      }
      continue;
    }
    // A delete cut short before it committed: the notes are still live.
    const std::string aside = fmt::format("{}/{}", kTrashDirectory, entry.filename().string());
    // If the old place is taken, put_back fails before it removes the origin file, so the folder
    // stays in the trash and the next start tries again.
    if (auto restored = organizer.put_back(aside, *origin); !restored) {
      shared::report("note folder {} could not be put back: {}", origin->c_str(), restored.error().message());
    }
  }
}

Result<std::vector<NotePathChange>> StdNoteDirectoryOrganizer::rename_folder(std::string_view folder_path,
                                                                             std::string_view new_name) const {
  QV_TRY(validate_note_new_name(new_name, shared::MarkdownFileRequirement::NotRequired));
  const fs::path resolved = QV_TRY(resolve_note_tree_path(workspace_root_, folder_path));
  if (is_notes_root(workspace_root_, resolved)) return invalid("notes root cannot be renamed");
  if (!is_directory_at(resolved)) return invalid(fmt::format("note folder '{}' does not exist", folder_path));
  // Listed while the folder is still at its old path; after the rename, resolved names nothing. A
  // listing that fails also stops the call before anything has changed.
  const auto files = QV_TRY(list_relative_files(workspace_root_, resolved));
  if (!resolved.has_parent_path()) {
    return broken(fmt::format("failed to resolve parent folder for {}", resolved.string()));
  }
  const fs::path target = resolved.parent_path() / fs::path(new_name);
  // Without this check the rename could silently replace an empty directory. There is no exception
  // for the folder itself, so a rename to its present name is refused, unlike in rename_note.
  if (path_entry_exists(target)) {
    return invalid(fmt::format("target note folder '{}' already exists", target.string()));
  }
  std::error_code error;
  fs::rename(resolved, target, error);
  if (error) {
    return broken(fmt::format("failed to rename note folder {} to {}: {}", resolved.string(), target.string(),
                              system_error_text(error)));
  }
  // From here on the folder already has its new name: an error returned by this line or the next
  // does not mean that nothing changed.
  const std::string new_folder = QV_TRY(shared::rebuild_sibling_relative_path(folder_path, new_name));
  // Trailing slashes are cut so that "notes/a/" and "notes/a" serve alike as the old prefix. With
  // notes/b as the new folder, notes/a/x.md is reported as notes/b/x.md.
  return folder_change_list(files, without_trailing_slashes(folder_path), new_folder,
                            "failed to compute renamed note suffix for '{}'");
}

Result<std::vector<NotePathChange>> StdNoteDirectoryOrganizer::move_folder(std::string_view folder_path,
                                                                           std::string_view new_parent_path) const {
  const fs::path resolved = QV_TRY(resolve_note_tree_path(workspace_root_, folder_path));
  // The notes root is allowed as the destination; only moving the root itself is refused. The
  // destination must already exist, whereas move_note creates it.
  const fs::path parent = QV_TRY(resolve_note_tree_path(workspace_root_, new_parent_path));
  if (is_notes_root(workspace_root_, resolved)) return invalid("notes root cannot be moved");
  if (!is_directory_at(resolved)) return invalid(fmt::format("note folder '{}' does not exist", folder_path));
  if (!is_directory_at(parent)) {
    return invalid(fmt::format("destination note folder '{}' does not exist", new_parent_path));
  }
  // Catches moving notes/a into notes/a/b, so that the caller gets a refusal and not the
  // file-system error of an impossible rename.
  if (folder_contains(resolved, parent)) return invalid("note folder cannot be moved into itself");
  // With an empty name, the target below would be the destination folder itself.
  if (resolved.filename().empty()) {
    return broken(fmt::format("failed to resolve note folder name for {}", resolved.string()));
  }
  const fs::path target = parent / resolved.filename();
  // This also refuses a move to the parent the folder is already in: notes/a moved into notes has
  // notes/a as its target, which exists.
  if (path_entry_exists(target)) {
    return invalid(fmt::format("target note folder '{}' already exists", target.string()));
  }
  const auto files = QV_TRY(list_relative_files(workspace_root_, resolved));
  // Built from the caller's text, not from the disk path: "notes/b/" and a folder named a give
  // "notes/b/a".
  const std::string new_folder = std::string(without_trailing_slashes(new_parent_path)) + "/" + utf8_name(resolved);
  std::error_code error;
  fs::rename(resolved, target, error);
  if (error) {
    return broken(fmt::format("failed to move note folder {} to {}: {}", resolved.string(), target.string(),
                              system_error_text(error)));
  }
  return folder_change_list(files, without_trailing_slashes(folder_path), new_folder,
                            "failed to compute moved note suffix for '{}'");
}

Result<NotePathChange> StdNoteDirectoryOrganizer::move_note(std::string_view note_path,
                                                            std::string_view destination_folder) const {
  const fs::path resolved = QV_TRY(resolve_note_tree_path(workspace_root_, note_path));
  const fs::path destination = QV_TRY(resolve_note_tree_path(workspace_root_, destination_folder));
  if (!is_note_file(resolved)) return invalid(fmt::format("note '{}' does not exist", note_path));
  // The folders this move makes, deepest first: a move that fails takes them
  // away again, so that a refused call leaves the tree as it was.
  std::vector<fs::path> made;
  // Must run before create_directories, after which nothing would be missing. With only notes
  // present, a move to notes/x/y records notes/x/y and then notes/x; the walk ends at the first
  // entry that exists or at the file-system root.
  for (fs::path at = destination; at.has_relative_path() && !path_entry_exists(at); at = at.parent_path()) {
    made.push_back(at);
  }
  // Hands the failure through unchanged after the clean-up. Deepest first matters because a parent
  // is empty only once its child is gone. Errors are ignored so that the original failure is the
  // one reported, and a folder that was never created is simply passed over.
  const auto undo = [&](shared::DomainError failure) -> Result<NotePathChange> {
    for (const auto& folder : made) {
      std::error_code ignored;
      fs::remove(folder, ignored);  // only an empty folder goes
    }
    return std::unexpected(std::move(failure));
  };
  std::error_code error;
  fs::create_directories(destination, error);
  if (error && !is_directory_at(destination)) {
    return undo(shared::DomainError::infrastructure(fmt::format("failed to create destination note folder {}: {}",
                                                                destination.string(), system_error_text(error))));
  }
  if (resolved.filename().empty()) {
    return undo(
        shared::DomainError::infrastructure(fmt::format("failed to resolve note filename for {}", resolved.string())));
  }
  const fs::path target = destination / resolved.filename();
  // Moving a note to the folder it is already in passes this check, and the result then has equal
  // old and new paths. Any other existing file is refused, since the rename would overwrite it.
  if (path_entry_exists(target) && !same_file(target, resolved)) {
    return undo(shared::DomainError::validation(fmt::format("target note '{}' already exists", target.string())));
  }
  // The variable may still hold a creation error forgiven above; a successful rename clears it, so
  // the test below sees only the rename.
  fs::rename(resolved, target, error);
  if (error) {
    return undo(shared::DomainError::infrastructure(
        fmt::format("failed to move note {} to {}: {}", resolved.string(), target.string(), system_error_text(error))));
  }
  // The note has moved by now and undo no longer applies: an error from here leaves it at the new
  // place.
  return change_to(workspace_root_, note_path, target);
}

Result<NotePathChange> StdNoteDirectoryOrganizer::rename_note(std::string_view note_path,
                                                              std::string_view new_name) const {
  QV_TRY(validate_note_new_name(new_name, shared::MarkdownFileRequirement::Required));
  const fs::path resolved = QV_TRY(resolve_note_tree_path(workspace_root_, note_path));
  if (!is_note_file(resolved)) return invalid(fmt::format("note '{}' does not exist", note_path));
  if (!resolved.has_parent_path()) {
    return broken(fmt::format("failed to resolve note parent folder for {}", resolved.string()));
  }
  const fs::path target = resolved.parent_path() / fs::path(new_name);
  // The exception for the same file lets a note keep its name, or change only its letter case
  // where the directory ignores case.
  if (path_entry_exists(target) && !same_file(target, resolved)) {
    return invalid(fmt::format("target note '{}' already exists", target.string()));
  }
  std::error_code error;
  fs::rename(resolved, target, error);
  if (error) {
    return broken(fmt::format("failed to rename note {} to {}: {}", resolved.string(), target.string(),
                              system_error_text(error)));
  }
  return change_to(workspace_root_, note_path, target);
}

}  // namespace qv::notes
