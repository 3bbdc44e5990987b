#include "notes/infrastructure/std_note_directory_organizer.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <set>
#include <system_error>

#include "shared/domain/diagnostics.hpp"
#include "shared/domain/unicode.hpp"
#include "shared/infrastructure/file_access.hpp"
#include "workspace/infrastructure/std_atomic_file_writer.hpp"
#include "workspace/infrastructure/std_directory_tree_remover.hpp"
#include "workspace/infrastructure/workspace_paths.hpp"

namespace qv::notes {

namespace fs = std::filesystem;
using shared::DomainError;
using shared::Result;
using shared::system_error_text;

namespace {

std::unexpected<DomainError> invalid(std::string message) {
  return note_validation_error(std::move(message));
}
std::unexpected<DomainError> failure(std::string message) {
  return note_infrastructure_error(std::move(message));
}

bool is_directory_at(const fs::path& path) {
  return shared::is_existing_directory(path);
}
bool is_note_file(const fs::path& path) {
  return is_regular_note_file(path);
}

// Whether the two name the same file, so that a rename onto itself is allowed.
bool same_file(const fs::path& first, const fs::path& second) {
  std::error_code error;
  const bool same = fs::equivalent(first, second, error);
  return !error && same;
}

std::string utf8_name(const fs::path& path) {
  return shared::to_valid_utf8_lossy(path.filename().string());
}

Result<NotePathChange> change_to(const fs::path& workspace_root, std::string_view old_path, const fs::path& target) {
  std::string new_path = QV_TRY(workspace::relative_workspace_path(workspace_root, target));
  return NotePathChange{std::string(old_path), std::move(new_path)};
}

}  // namespace

Result<fs::path> resolve_note_tree_path(const fs::path& workspace_root, std::string_view relative_path) {
  return resolve_notes_path(workspace_root, workspace_root / "notes", relative_path,
                            relative_path.ends_with(".md") ? workspace::MarkdownFileRequirement::Required
                                                           : workspace::MarkdownFileRequirement::NotRequired);
}

bool is_notes_root(const fs::path& workspace_root, const fs::path& resolved) {
  std::error_code error;
  fs::path notes = fs::weakly_canonical(workspace_root / "notes", error);
  if (error) notes = workspace_root / "notes";
  return notes.lexically_normal() == resolved.lexically_normal();
}

std::string_view without_trailing_slashes(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  return path;
}

bool is_regular_note_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

bool folder_contains(const fs::path& outer, const fs::path& inner) {
  auto inner_it = inner.begin();
  for (auto outer_it = outer.begin(); outer_it != outer.end(); ++outer_it, ++inner_it) {
    if (outer_it->empty()) continue;
    if (inner_it == inner.end() || *outer_it != *inner_it) return false;
  }
  return true;
}

bool path_entry_exists(const fs::path& path) {
  std::error_code error;
  const auto status = fs::symlink_status(path, error);
  return !error && fs::exists(status);
}

namespace {

using DirectoryIdentity = std::pair<dev_t, ino_t>;

Result<void> reject_symlinked_subtree_below(const fs::path& path, std::set<DirectoryIdentity>& visited) {
  // Each directory is looked into once: a path that names the same directory
  // again (a bind mount, or a path the system reads shorter than it is) would
  // otherwise recurse without end.
  struct stat info{};
  if (::lstat(path.c_str(), &info) == 0 && !visited.insert({info.st_dev, info.st_ino}).second) return {};
  std::error_code error;
  const auto status = fs::symlink_status(path, error);
  if (error) {
    return failure(
        fmt::format("failed to inspect note folder {} before delete: {}", path.string(), system_error_text(error)));
  }
  if (fs::is_symlink(status)) {
    return invalid(
        fmt::format("note folder '{}' cannot be deleted recursively because it is a symlink", path.string()));
  }
  fs::directory_iterator it(path, error);
  if (error) {
    return failure(
        fmt::format("failed to inspect note folder {} before delete: {}", path.string(), system_error_text(error)));
  }
  for (; it != fs::directory_iterator(); it.increment(error)) {
    const fs::path entry = it->path();
    const auto entry_status = it->symlink_status(error);
    if (error) {
      return failure(
          fmt::format("failed to inspect note path {} before delete: {}", entry.string(), system_error_text(error)));
    }
    if (fs::is_symlink(entry_status)) {
      return invalid(
          fmt::format("note folder '{}' cannot be deleted recursively because it contains a symlink", path.string()));
    }
    if (fs::is_directory(entry_status)) QV_TRY(reject_symlinked_subtree_below(entry, visited));
  }
  if (error) {
    return failure(
        fmt::format("failed to inspect note folder {} before delete: {}", path.string(), system_error_text(error)));
  }
  return {};
}

}  // namespace

Result<void> reject_symlinked_subtree(const fs::path& path) {
  std::set<DirectoryIdentity> visited;
  return reject_symlinked_subtree_below(path, visited);
}

Result<std::vector<std::string>> list_relative_files(const fs::path& workspace_root, const fs::path& resolved_folder) {
  const auto files = QV_TRY(workspace::collect_files_recursive(resolved_folder));
  std::vector<std::string> relative;
  relative.reserve(files.size());
  // The same text relative_workspace_path gives, with each directory resolved
  // once instead of every file's whole path: a folder of many notes would
  // otherwise resolve the same links thousands of times.
  std::map<fs::path, std::string> directory_texts;
  // The walk lists regular files only, never a link: no file needs a stat of its own.
  for (const auto& file : files) {
    if (!file.has_parent_path()) {
      relative.push_back(QV_TRY(workspace::relative_workspace_path(workspace_root, file)));
      continue;
    }
    auto found = directory_texts.find(file.parent_path());
    if (found == directory_texts.end()) {
      std::string text = QV_TRY(workspace::relative_workspace_path(workspace_root, file.parent_path()));
      found = directory_texts.emplace(file.parent_path(), std::move(text)).first;
    }
    std::string name = shared::to_valid_utf8_lossy(file.filename().string());
    relative.push_back(found->second.empty() ? std::move(name) : found->second + "/" + name);
  }
  return relative;
}

Result<std::vector<NotePathChange>> folder_change_list(const std::vector<std::string>& files,
                                                       std::string_view old_prefix, std::string_view new_prefix,
                                                       std::string_view message) {
  std::vector<NotePathChange> changes;
  changes.reserve(files.size());
  const std::string prefix = std::string(old_prefix) + "/";
  for (const auto& file : files) {
    if (!file.starts_with(prefix)) return failure(fmt::format(fmt::runtime(message), file));
    changes.push_back(NotePathChange{file, std::string(new_prefix) + "/" + file.substr(prefix.size())});
  }
  return changes;
}

Result<std::string> StdNoteDirectoryOrganizer::create_folder(std::string_view folder_path) const {
  const fs::path resolved = QV_TRY(resolve_note_tree_path(workspace_root_, folder_path));
  if (is_notes_root(workspace_root_, resolved)) return invalid("notes root cannot be created explicitly");
  std::error_code error;
  fs::create_directories(resolved, error);
  if (error && !is_directory_at(resolved)) {
    return failure(fmt::format("failed to create note folder {}: {}", resolved.string(), system_error_text(error)));
  }
  return std::string(folder_path);
}

Result<std::string> StdNoteDirectoryOrganizer::set_folder_aside(std::string_view folder_path) const {
  const fs::path resolved = QV_TRY(resolve_note_tree_path(workspace_root_, folder_path));
  if (is_notes_root(workspace_root_, resolved)) return invalid("notes root cannot be deleted");
  if (!is_directory_at(resolved)) return invalid(fmt::format("note folder '{}' does not exist", folder_path));
  QV_TRY(reject_symlinked_subtree(workspace_root_ / fs::path(folder_path)));
  const fs::path trash = workspace_root_ / kTrashDirectory;
  std::error_code error;
  fs::create_directories(trash, error);
  if (error) {
    return failure(fmt::format("failed to create note folder trash {}: {}", trash.string(), system_error_text(error)));
  }
  const std::string aside = fmt::format("{}/{}", kTrashDirectory,
                                        workspace::StdAtomicFileWriter::temporary_path_for("x").filename().string());
  // Where it came from goes first, so that a start after a crash can put it back.
  QV_TRY(workspace::StdAtomicFileWriter().write_bytes(workspace_root_ / (aside + ".origin"), folder_path));
  if (::renameat2(AT_FDCWD, resolved.c_str(), AT_FDCWD, (workspace_root_ / aside).c_str(), RENAME_NOREPLACE) != 0) {
    const int code = errno;
    ::unlink((workspace_root_ / (aside + ".origin")).c_str());
    return failure(fmt::format("failed to delete note folder {}: {}", resolved.string(), system_error_text(code)));
  }
  return aside;
}

Result<void> remove_set_aside_folder(const fs::path& workspace_root, std::string_view aside_path) {
  // The delete is committed: without its origin the folder is no longer put
  // back, and whatever the removal leaves goes at the next start.
  ::unlink((workspace_root / (std::string(aside_path) + ".origin")).c_str());
  const fs::path aside = workspace_root / fs::path(aside_path);
  if (auto removed = workspace::StdDirectoryTreeRemover().remove_tree(aside); !removed) {
    return failure(fmt::format("failed to delete note folder {}: {}", aside.string(), removed.error().message()));
  }
  return {};
}

Result<void> StdNoteDirectoryOrganizer::put_back(std::string_view current_path, std::string_view recorded_path) const {
  const fs::path current = workspace_root_ / fs::path(current_path);
  const fs::path recorded = workspace_root_ / fs::path(recorded_path);
  if (::renameat2(AT_FDCWD, current.c_str(), AT_FDCWD, recorded.c_str(), RENAME_NOREPLACE) != 0) {
    const int code = errno;
    return failure(
        fmt::format("failed to put {} back at {}: {}", current.string(), recorded.string(), system_error_text(code)));
  }
  if (std::string_view(current_path).starts_with(kTrashDirectory)) {
    ::unlink((workspace_root_ / (std::string(current_path) + ".origin")).c_str());
  }
  return {};
}

void put_back_folders_left_aside(const fs::path& workspace_root) {
  const fs::path trash = workspace_root / kTrashDirectory;
  std::vector<fs::path> entries;
  std::error_code error;
  for (fs::directory_iterator it(trash, error), end; !error && it != end; it.increment(error)) {
    entries.push_back(it->path());
  }
  const StdNoteDirectoryOrganizer organizer(workspace_root);
  for (const fs::path& entry : entries) {
    if (entry.extension() == ".origin") continue;
    const fs::path origin_file = fs::path(entry).concat(".origin");
    const auto origin = shared::read_file_bytes(origin_file, shared::SymlinkPolicy::Refuse);
    if (!origin) {
      // A delete that committed and then could not finish its removal.
      if (auto removed = workspace::StdDirectoryTreeRemover().remove_tree(entry); !removed) {
        shared::report("failed to empty the note folder trash {}: {}", entry.string(), removed.error().message());
      }
      continue;
    }
    // A delete cut short before it committed: the notes are still live.
    const std::string aside = fmt::format("{}/{}", kTrashDirectory, entry.filename().string());
    if (auto restored = organizer.put_back(aside, *origin); !restored) {
      shared::report("note folder {} could not be put back: {}", origin->c_str(), restored.error().message());
    }
  }
}

Result<std::vector<NotePathChange>> StdNoteDirectoryOrganizer::rename_folder(std::string_view folder_path,
                                                                             std::string_view new_name) const {
  QV_TRY(validate_note_new_name(new_name, workspace::MarkdownFileRequirement::NotRequired));
  const fs::path resolved = QV_TRY(resolve_note_tree_path(workspace_root_, folder_path));
  if (is_notes_root(workspace_root_, resolved)) return invalid("notes root cannot be renamed");
  if (!is_directory_at(resolved)) return invalid(fmt::format("note folder '{}' does not exist", folder_path));
  const auto files = QV_TRY(list_relative_files(workspace_root_, resolved));
  if (!resolved.has_parent_path()) {
    return failure(fmt::format("failed to resolve parent folder for {}", resolved.string()));
  }
  const fs::path target = resolved.parent_path() / fs::path(new_name);
  if (path_entry_exists(target)) {
    return invalid(fmt::format("target note folder '{}' already exists", target.string()));
  }
  std::error_code error;
  fs::rename(resolved, target, error);
  if (error) {
    return failure(fmt::format("failed to rename note folder {} to {}: {}", resolved.string(), target.string(),
                               system_error_text(error)));
  }
  const std::string new_folder = QV_TRY(workspace::rebuild_sibling_relative_path(folder_path, new_name));
  return folder_change_list(files, without_trailing_slashes(folder_path), new_folder,
                            "failed to compute renamed note suffix for '{}'");
}

Result<std::vector<NotePathChange>> StdNoteDirectoryOrganizer::move_folder(std::string_view folder_path,
                                                                           std::string_view new_parent_path) const {
  const fs::path resolved = QV_TRY(resolve_note_tree_path(workspace_root_, folder_path));
  const fs::path parent = QV_TRY(resolve_note_tree_path(workspace_root_, new_parent_path));
  if (is_notes_root(workspace_root_, resolved)) return invalid("notes root cannot be moved");
  if (!is_directory_at(resolved)) return invalid(fmt::format("note folder '{}' does not exist", folder_path));
  if (!is_directory_at(parent)) {
    return invalid(fmt::format("destination note folder '{}' does not exist", new_parent_path));
  }
  if (folder_contains(resolved, parent)) return invalid("note folder cannot be moved into itself");
  if (resolved.filename().empty()) {
    return failure(fmt::format("failed to resolve note folder name for {}", resolved.string()));
  }
  const fs::path target = parent / resolved.filename();
  if (path_entry_exists(target)) {
    return invalid(fmt::format("target note folder '{}' already exists", target.string()));
  }
  const auto files = QV_TRY(list_relative_files(workspace_root_, resolved));
  const std::string new_folder = std::string(without_trailing_slashes(new_parent_path)) + "/" + utf8_name(resolved);
  std::error_code error;
  fs::rename(resolved, target, error);
  if (error) {
    return failure(fmt::format("failed to move note folder {} to {}: {}", resolved.string(), target.string(),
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
  std::error_code error;
  fs::create_directories(destination, error);
  if (error && !is_directory_at(destination)) {
    return failure(
        fmt::format("failed to create destination note folder {}: {}", destination.string(), system_error_text(error)));
  }
  if (resolved.filename().empty()) {
    return failure(fmt::format("failed to resolve note filename for {}", resolved.string()));
  }
  const fs::path target = destination / resolved.filename();
  if (path_entry_exists(target) && !same_file(target, resolved)) {
    return invalid(fmt::format("target note '{}' already exists", target.string()));
  }
  fs::rename(resolved, target, error);
  if (error) {
    return failure(
        fmt::format("failed to move note {} to {}: {}", resolved.string(), target.string(), system_error_text(error)));
  }
  return change_to(workspace_root_, note_path, target);
}

Result<NotePathChange> StdNoteDirectoryOrganizer::rename_note(std::string_view note_path,
                                                              std::string_view new_name) const {
  QV_TRY(validate_note_new_name(new_name, workspace::MarkdownFileRequirement::Required));
  const fs::path resolved = QV_TRY(resolve_note_tree_path(workspace_root_, note_path));
  if (!is_note_file(resolved)) return invalid(fmt::format("note '{}' does not exist", note_path));
  if (!resolved.has_parent_path()) {
    return failure(fmt::format("failed to resolve note parent folder for {}", resolved.string()));
  }
  const fs::path target = resolved.parent_path() / fs::path(new_name);
  if (path_entry_exists(target) && !same_file(target, resolved)) {
    return invalid(fmt::format("target note '{}' already exists", target.string()));
  }
  std::error_code error;
  fs::rename(resolved, target, error);
  if (error) {
    return failure(fmt::format("failed to rename note {} to {}: {}", resolved.string(), target.string(),
                               system_error_text(error)));
  }
  return change_to(workspace_root_, note_path, target);
}

}  // namespace qv::notes
