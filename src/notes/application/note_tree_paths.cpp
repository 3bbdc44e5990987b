/*
 * Turns paths in the notes tree into checked forms and plans path changes without making them:
 * nothing here writes to disk. Callers pass workspace-relative text or paths already resolved, and
 * get back an answer, a list or a domain error. Listing and planning fit together: the relative
 * paths from list_relative_files are the input folder_change_list rewrites from one prefix to
 * another. The recursive link check carries its set of seen directories down the walk, so each
 * outer call starts with an empty one.
 */
#include "notes/application/note_tree_paths.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <system_error>

#include "shared/domain/unicode.hpp"
#include "shared/infrastructure/contained_paths.hpp"
#include "shared/infrastructure/file_access.hpp"

namespace qv::notes {

namespace fs = std::filesystem;
using shared::Result;
using shared::system_error_text;

Result<fs::path> resolve_note_tree_path(const fs::path& workspace_root, std::string_view relative_path) {
  return resolve_notes_path(workspace_root, workspace_root / "notes", relative_path,
                            relative_path.ends_with(".md") ? shared::MarkdownFileRequirement::Required
                                                           : shared::MarkdownFileRequirement::NotRequired);
}

// The notes directory is resolved through links before the comparison, but the argument is only
// normalized as text, so pass a path that is already resolved. If resolving fails, the plain path
// under the workspace root is compared instead.
bool is_notes_root(const fs::path& workspace_root, const fs::path& resolved) {
  std::error_code error;
  fs::path notes = fs::weakly_canonical(workspace_root / "notes", error);
  if (error) notes = workspace_root / "notes";
  return notes.lexically_normal() == resolved.lexically_normal();
}

// The result is a view into the caller's text and lives no longer than it does. Text made of
// slashes alone comes back empty.
std::string_view without_trailing_slashes(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  return path;
}

bool is_regular_note_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// Comparing components rather than text keeps siblings apart: "notes/a" contains "notes/a/b" but
// not "notes/ab".
bool folder_contains(const fs::path& outer, const fs::path& inner) {
  auto inner_it = inner.begin();
  for (auto outer_it = outer.begin(); outer_it != outer.end(); ++outer_it, ++inner_it) {
    if (outer_it->empty()) continue;
    if (inner_it == inner.end() || *outer_it != *inner_it) return false;
  }
  return true;
}

// The entry itself is examined, so a link whose target is gone still counts as present.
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
  // A failed lstat falls through on purpose: the status check below then reports the error. Since
  // lstat describes a link and not its target, a link is not mistaken for a directory already
  // seen.
  if (::lstat(path.c_str(), &info) == 0 && !visited.insert({info.st_dev, info.st_ino}).second) return {};
  std::error_code error;
  const auto status = fs::symlink_status(path, error);
  if (error) {
    return shared::broken(
        fmt::format("failed to inspect note folder {} before delete: {}", path.string(), system_error_text(error)));
  }
  if (fs::is_symlink(status)) {
    return shared::invalid(
        fmt::format("note folder '{}' cannot be deleted recursively because it is a symlink", path.string()));
  }
  fs::directory_iterator it(path, error);
  if (error) {
    return shared::broken(
        fmt::format("failed to inspect note folder {} before delete: {}", path.string(), system_error_text(error)));
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if the
  // folder were finished. The check after the loop tells that apart from a complete walk; without
  // it, unread entries would pass as link-free.
  for (; it != fs::directory_iterator(); it.increment(error)) {
    const fs::path entry = it->path();
    const auto entry_status = it->symlink_status(error);
    if (error) {
      return shared::broken(
          fmt::format("failed to inspect note path {} before delete: {}", entry.string(), system_error_text(error)));
    }
    if (fs::is_symlink(entry_status)) {
      return shared::invalid(
          fmt::format("note folder '{}' cannot be deleted recursively because it contains a symlink", path.string()));
    }
    if (fs::is_directory(entry_status)) QV_TRY(reject_symlinked_subtree_below(entry, visited));
  }
  if (error) {
    return shared::broken(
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
  const auto files = QV_TRY(shared::collect_files_recursive(resolved_folder));
  std::vector<std::string> relative;
  relative.reserve(files.size());
  // The same text relative_workspace_path gives, with each directory resolved
  // once instead of every file's whole path: a folder of many notes would
  // otherwise resolve the same links thousands of times.
  std::map<fs::path, std::string> directory_texts;
  // The walk lists regular files only, never a link: no file needs a stat of its own.
  for (const auto& file : files) {
    if (!file.has_parent_path()) {
      relative.push_back(QV_TRY(shared::relative_workspace_path(workspace_root, file)));
      continue;
    }
    auto found = directory_texts.find(file.parent_path());
    if (found == directory_texts.end()) {
      std::string text = QV_TRY(shared::relative_workspace_path(workspace_root, file.parent_path()));
      found = directory_texts.emplace(file.parent_path(), std::move(text)).first;
    }
    // Bytes that are not UTF-8 are replaced here, so such a name is fit for display and records
    // but may not open the file again.
    std::string name = shared::to_valid_utf8_lossy(file.filename().string());
    // An empty directory text adds no slash, so the result stays relative instead of becoming
    // "/name".
    relative.push_back(found->second.empty() ? std::move(name) : found->second + "/" + name);
  }
  return relative;
}

// Both prefixes come without a trailing slash. With old "notes/a" and new "notes/b/c",
// "notes/a/x/y.md" becomes "notes/b/c/x/y.md". The message is a format string read at run time and
// given the file as its argument; a malformed one throws. One file outside the prefix fails the
// whole list.
Result<std::vector<NotePathChange>> folder_change_list(const std::vector<std::string>& files,
                                                       std::string_view old_prefix, std::string_view new_prefix,
                                                       std::string_view message) {
  std::vector<NotePathChange> changes;
  changes.reserve(files.size());
  // The added slash keeps "notes/ab/x.md" from matching the prefix "notes/a".
  const std::string prefix = std::string(old_prefix) + "/";
  for (const auto& file : files) {
    if (!file.starts_with(prefix)) return shared::broken(fmt::format(fmt::runtime(message), file));
    changes.push_back(NotePathChange{file, std::string(new_prefix) + "/" + file.substr(prefix.size())});
  }
  return changes;
}

}  // namespace qv::notes
