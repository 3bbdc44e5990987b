#include "shared/infrastructure/contained_paths.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <set>
#include <utility>

#include "shared/infrastructure/file_access.hpp"

namespace qv::shared {

namespace fs = std::filesystem;

namespace {

bool exists_following_links(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(path, ignored);
}

std::string display(const fs::path& path) {
  return path.string();
}

// What resolve_path_with_missing_segments answers, and what it answers for the
// path's parent when the path's own last name is missing: the walk up from a
// missing name goes on from the parent, so the parent's resolution is the same
// walk without that name (none when the name exists or is no plain name).
struct ResolvedWithParent {
  fs::path resolved;
  std::optional<fs::path> parent;
};

Result<ResolvedWithParent> resolve_with_parent(const fs::path& path) {
  std::vector<fs::path> missing_names;
  fs::path existing = path;
  bool own_name_missing = false;
  while (!exists_following_links(existing)) {
    const fs::path name = existing.filename();
    // A missing ".." cannot be dropped: what it refers to is unknown.
    if (name == "..") break;
    fs::path parent = existing.parent_path();
    if (parent == existing) break;
    // A trailing separator or "." names no component of its own.
    if (!name.empty() && name != ".") {
      if (existing == path) own_name_missing = true;
      missing_names.push_back(name);
    }
    existing = std::move(parent);
  }
  std::error_code error;
  fs::path resolved = fs::canonical(existing, error);
  if (error)
    return shared::broken(fmt::format("failed to canonicalize {}: {}", display(path), system_error_text(error)));
  ResolvedWithParent result;
  for (auto it = missing_names.rbegin(); it != missing_names.rend(); ++it) {
    if (own_name_missing && std::next(it) == missing_names.rend()) result.parent = resolved;
    resolved /= *it;
  }
  result.resolved = std::move(resolved);
  return result;
}

// entry_path_within once the candidate's path text was checked; also answers
// the resolved candidate, so a caller that needs both resolves each path once.
Result<ResolvedEntry> resolve_entry_within(const fs::path& root, const fs::path& candidate) {
  ResolvedWithParent resolved = QV_TRY(resolve_with_parent(candidate));
  const fs::path resolved_root = QV_TRY(resolve_path_with_missing_segments(root));
  if (!is_inside(resolved.resolved, resolved_root)) {
    return invalid(fmt::format("path '{}' escapes workspace root '{}'", display(candidate), display(root)));
  }
  const fs::path name = candidate.filename();
  if (name.empty() || name == "." || name == "..") {
    return invalid(fmt::format("path '{}' names no file", display(candidate)));
  }
  // A missing name was resolved below its parent already; an existing one may
  // be a link, which the entry path must not follow, so its parent is resolved.
  fs::path parent;
  if (resolved.parent) {
    parent = std::move(*resolved.parent);
  } else {
    parent = QV_TRY(resolve_path_with_missing_segments(candidate.parent_path()));
  }
  if (!is_inside(parent, resolved_root)) {
    return invalid(fmt::format("path '{}' escapes workspace root '{}'", display(candidate), display(root)));
  }
  return ResolvedEntry{std::move(resolved.resolved), parent / name};
}

}  // namespace

Result<fs::path> resolve_path_with_missing_segments(const fs::path& path) {
  ResolvedWithParent resolved = QV_TRY(resolve_with_parent(path));
  return std::move(resolved.resolved);
}

Result<fs::path> ensure_within(const fs::path& root, const fs::path& candidate) {
  fs::path resolved_candidate = QV_TRY(resolve_path_with_missing_segments(candidate));
  const fs::path resolved_root = QV_TRY(resolve_path_with_missing_segments(root));
  if (is_inside(resolved_candidate, resolved_root)) return resolved_candidate;
  return invalid(fmt::format("path '{}' escapes workspace root '{}'", display(candidate), display(root)));
}

Result<fs::path> entry_path_within(const fs::path& root, const fs::path& candidate) {
  ResolvedEntry resolved = QV_TRY(resolve_entry_within(root, candidate));
  return std::move(resolved.entry);
}

bool entry_exists(const fs::path& path) {
  struct stat info{};
  return ::lstat(path.c_str(), &info) == 0;
}

Result<void> reject_symbolic_links_below(const fs::path& root, std::string_view relative_path) {
  fs::path current = root;
  for (const std::string_view component : relative_path_components(relative_path)) {
    current /= fs::path(std::string(component));
    struct stat info{};
    if (::lstat(current.c_str(), &info) != 0) return {};  // the rest does not exist yet
    if (S_ISLNK(info.st_mode)) {
      return invalid(
          fmt::format("path '{}' is or passes through a symbolic link; symbolic links are left alone", relative_path));
    }
  }
  return {};
}

namespace {

// The checks a note's path passes before it is resolved, in their order.
Result<void> check_notes_relative_path(const fs::path& workspace_root, std::string_view relative_path,
                                       MarkdownFileRequirement requirement) {
  QV_TRY(validate_relative_path(relative_path, "notes/", "notes/"));
  if (requirement == MarkdownFileRequirement::Required && !relative_path.ends_with(".md")) {
    return invalid(fmt::format("note file_path '{}' must end with .md", relative_path));
  }
  return reject_symbolic_links_below(workspace_root, relative_path);
}

}  // namespace

Result<fs::path> resolve_notes_path(const fs::path& workspace_root, const fs::path& notes_dir,
                                    std::string_view relative_path, MarkdownFileRequirement requirement) {
  QV_TRY(check_notes_relative_path(workspace_root, relative_path, requirement));
  return ensure_within(notes_dir, workspace_root / fs::path(relative_path));
}

Result<ResolvedEntry> resolve_notes_entry(const fs::path& workspace_root, const fs::path& notes_dir,
                                          std::string_view relative_path, MarkdownFileRequirement requirement) {
  QV_TRY(check_notes_relative_path(workspace_root, relative_path, requirement));
  return resolve_entry_within(notes_dir, workspace_root / fs::path(relative_path));
}

Result<fs::path> resolve_flat_wiki_markdown_path(const fs::path& workspace_root, const fs::path& wiki_dir,
                                                 std::string_view relative_path) {
  QV_TRY(validate_flat_wiki_markdown_path(relative_path));
  QV_TRY(reject_symbolic_links_below(workspace_root, relative_path));
  return ensure_within(wiki_dir, workspace_root / fs::path(relative_path));
}

Result<std::string> relative_workspace_path(const fs::path& workspace_root, const fs::path& path) {
  std::error_code error;
  const fs::path canonical_root = fs::canonical(workspace_root, error);
  if (error) {
    return shared::broken(
        fmt::format("failed to canonicalize workspace root {}: {}", display(workspace_root), system_error_text(error)));
  }
  const fs::path canonical_path = fs::canonical(path, error);
  if (error)
    return shared::broken(fmt::format("failed to canonicalize {}: {}", display(path), system_error_text(error)));
  if (!is_inside(canonical_path, canonical_root)) {
    return shared::broken(
        fmt::format("failed to convert {} into workspace-relative path: prefix not found", display(path)));
  }
  return relative_text_below(canonical_root, canonical_path);
}

namespace {

using DirectoryIdentity = std::pair<dev_t, ino_t>;

Result<void> collect_into(const fs::path& directory, std::set<DirectoryIdentity>& ancestors,
                          std::vector<fs::path>& files) {
  std::error_code error;
  fs::directory_iterator it(directory, error);
  if (error)
    return shared::broken(fmt::format("failed to read directory {}: {}", display(directory), system_error_text(error)));
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    const fs::path entry = directory / it->path().filename();
    // The type the listing gives, where the file system gives one, so a folder
    // of many notes costs a stat per directory, none per file (is_symlink reads
    // it; the other two stat only without it, and then an entry that is no link).
    std::error_code type_error;
    const bool link = it->is_symlink(type_error);
    if (type_error || link) continue;  // a link, or an entry gone meanwhile
    const bool regular = it->is_regular_file(type_error);
    if (type_error) continue;
    if (regular) {
      files.push_back(entry);
      continue;
    }
    if (!it->is_directory(type_error) || type_error) continue;
    struct stat info{};
    if (::lstat(entry.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    // Each directory is walked once, whatever mount brings it back.
    if (!ancestors.insert(DirectoryIdentity{info.st_dev, info.st_ino}).second) continue;
    QV_TRY(collect_into(entry, ancestors, files));
  }
  if (error) {
    return shared::broken(
        fmt::format("failed to read directory entry under {}: {}", display(directory), system_error_text(error)));
  }
  return {};
}

}  // namespace

Result<std::vector<fs::path>> collect_files_recursive(const fs::path& directory) {
  std::set<DirectoryIdentity> ancestors;
  struct stat info{};
  if (::lstat(directory.c_str(), &info) == 0) ancestors.insert({info.st_dev, info.st_ino});
  std::vector<fs::path> files;
  QV_TRY(collect_into(directory, ancestors, files));
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace qv::shared
