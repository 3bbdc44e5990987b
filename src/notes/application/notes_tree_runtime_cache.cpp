/*
 * Keeps the set of note folders in memory and builds the sidebar's nested tree from it. The set is
 * filled by a disk scan on first use or when the workspace root changes, then kept current by the
 * record functions after the program's own folder operations and by batches of watched changes.
 * Folders are held as workspace-relative text such as "notes/a/b", and the root "notes" is implied
 * rather than stored. One mutex guards the set and the root it was read from; the free helpers
 * that take the set or the state do no locking, so callers sharing that state must hold the mutex.
 */
#include "notes/application/notes_tree_runtime_cache.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>
#include <system_error>

#include "shared/domain/diagnostics.hpp"
#include "shared/domain/mutex.hpp"
#include "shared/domain/path_argument.hpp"
#include "shared/domain/unicode.hpp"
#include "shared/infrastructure/file_access.hpp"

namespace qv::notes {

namespace fs = std::filesystem;
using shared::DomainError;
using shared::Result;

namespace {

using DirectoryIdentity = std::pair<dev_t, ino_t>;

// The match is on the exact name, so ".github" is an ordinary folder.
bool is_version_control_folder_name(std::string_view name) {
  return name == ".git" || name == ".hg" || name == ".svn";
}

// Said once for each folder while the program runs: every rescan of the
// tree (a change another program made, say) meets the same cut again.
void report_depth_cut_once(const std::string& absolute_folder, const std::string& folder) {
  static shared::Mutex mutex;
  static std::set<std::string> reported GUARDED_BY(mutex);
  {
    // The lock covers just the set, and the message is written after it is released. The set is
    // not emptied while the process lives.
    shared::MutexLock lock(mutex);
    if (!reported.insert(absolute_folder).second) return;
  }
  shared::report("note folder tree is cut at {} folders deep; '{}' goes deeper than the sidebar shows",
                 kNoteFolderDepthLimit, folder);
}

// Walks the tree with a stack of its own, so that its depth is never the
// process's: a folder one level past the depth limit is recorded and not
// walked. Links are never followed, and every directory walked is remembered
// by device and inode, so no mount brings one back twice. A folder whose name
// is not UTF-8 cannot be named to the page and is left out (start-up
// reconciliation names it on stderr).
Result<void> collect_below(const fs::path& directory, const std::string& prefix, NoteFolderSet& folders,
                           std::set<DirectoryIdentity>& visited) {
  struct Pending {
    fs::path directory;
    std::string member;
  };
  std::vector<Pending> pending{{directory, prefix}};
  std::optional<std::string> cut;
  while (!pending.empty()) {
    // Moved out before the pop, because the pop destroys the element.
    const Pending next = std::move(pending.back());
    pending.pop_back();
    std::error_code error;
    // A folder that vanished after its parent was listed is skipped, not treated as a failure of
    // the scan.
    if (!fs::exists(next.directory, error) || error) continue;
    std::vector<fs::path> subdirectories;
    const auto listed = shared::list_directory(next.directory, [&](const shared::ListedEntry& entry) {
      if (entry.type == fs::file_type::directory) subdirectories.push_back(next.directory / entry.name);
    });
    if (!listed) {
      return shared::broken(fmt::format("failed to read note folder tree under {}: {}", next.directory.string(),
                                        shared::system_error_text(listed.error())));
    }
    // Sorting makes the walk independent of the order the file system lists entries in, including
    // which folder is recorded at the depth limit.
    std::sort(subdirectories.begin(), subdirectories.end());
    // This is the depth of the subfolders about to be handled: under "notes/a", which has depth 1,
    // they have depth 2.
    const std::size_t depth = note_folder_depth(next.member) + 1;
    for (const auto& subdirectory : subdirectories) {
      const std::string name = subdirectory.filename().string();
      if (name.empty() || !shared::is_valid_utf8(name) || is_version_control_folder_name(name)) continue;
      struct stat info{};
      if (::lstat(subdirectory.c_str(), &info) != 0 || !visited.insert({info.st_dev, info.st_ino}).second) continue;
      std::string member = next.member == "notes" ? "notes/" + name : next.member + "/" + name;
      // With a limit of 3, "notes/a/b/c" is stored and walked, while "notes/a/b/c/d" is stored and
      // not walked. One such child is enough for build_note_folder_tree to mark its parent as
      // going deeper, hence the break.
      if (depth > kNoteFolderDepthLimit) {
        // Only the first cut is kept for the message. Its key swaps the prefix for the directory:
        // walking "/w/notes/a" as "notes/a" and cutting at "notes/a/b" gives "/w/notes/a/b", the
        // same key a walk from "/w/notes" gives.
        if (!cut) cut = next.member;
        folders.insert(std::move(member));
        break;
      }
      folders.insert(member);
      pending.push_back({subdirectory, std::move(member)});
    }
  }
  // Keyed by the folder's own path, whichever part of the tree was walked.
  if (cut) report_depth_cut_once(directory.string() + cut->substr(std::min(prefix.size(), cut->size())), *cut);
  return {};
}

// Scanning into a fresh set means a failure halfway leaves the previous folders untouched. The
// caller holds the cache's mutex and has already set the root.
Result<void> scan_into(NotesTreeRuntimeCacheState& state, const fs::path& notes_root) {
  NoteFolderSet fresh;
  QV_TRY(collect_note_folder_paths(notes_root, "notes", fresh));
  state.folder_paths = std::move(fresh);
  return {};
}

fs::path notes_root_of(const fs::path& workspace_root) {
  return workspace_root / "notes";
}

}  // namespace

// Only the ends of the text are changed: " notes/a// " becomes "notes/a". "notes" itself is
// accepted, while "notesx" is refused because the prefix test includes the slash. Text of slashes
// alone counts as empty.
Result<std::string> normalize_folder_path(std::string_view folder_path) {
  std::string_view text = shared::trim_white_space(folder_path);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.empty()) return shared::invalid("note folder path must not be empty");
  QV_TRY(shared::reject_control_characters(text, "note folder path"));
  if (text != "notes" && !text.starts_with("notes/")) {
    return shared::invalid(fmt::format("note folder path '{}' must stay under notes/", text));
  }
  return std::string(text);
}

// "notes/a/b" gives "notes/a", but "notes/a" gives nothing, since its parent is the implied root.
// Loops that climb the tree rely on this to end.
std::optional<std::string> parent_note_folder_path(std::string_view folder_path) {
  const fs::path parent = fs::path(std::string(folder_path)).parent_path();
  std::string text = shared::to_valid_utf8_lossy(parent.string());
  if (text.empty() || text == "." || text == "notes") return std::nullopt;
  return text;
}

// "notes/a/x.md" gives "notes/a". A file directly in "notes" gives nothing, as the root is not a
// stored folder.
std::optional<std::string> note_folder_path_from_file_path(std::string_view file_path) {
  std::string text = shared::to_valid_utf8_lossy(fs::path(std::string(file_path)).parent_path().string());
  if (!text.starts_with("notes/")) return std::nullopt;
  return text;
}

std::string folder_name_from_path(std::string_view path) {
  const std::string name = fs::path(std::string(path)).filename().string();
  if (name.empty() || !shared::is_valid_utf8(name)) return std::string(path);
  return name;
}

// Adds the folder and its ancestors below "notes": "notes/a/b" adds "notes/a/b" and "notes/a". The
// tree builder needs those ancestors, because a folder whose parent is not in the set is not
// reached.
void insert_folder_lineage(NoteFolderSet& folders, std::string_view folder_path) {
  if (is_in_version_control_folder(folder_path)) return;
  std::optional<std::string> current = std::string(folder_path);
  while (current && *current != "notes") {
    folders.insert(*current);
    current = parent_note_folder_path(*current);
  }
}

// Climbs from the folder, erasing missing ones, and stops at the first that is on disk. If
// "notes/a/b/c" and "notes/a/b" are gone but "notes/a" remains, the first two leave and "notes/a"
// is kept or put back. Other descendants of an erased folder are not removed here.
void prune_missing_folder_lineage(NoteFolderSet& folders, const fs::path& workspace_root,
                                  std::string_view folder_path) {
  std::optional<std::string> current = std::string(folder_path);
  while (current) {
    std::error_code error;
    if (fs::is_directory(workspace_root / *current, error) && !error) {
      folders.insert(*current);
      return;
    }
    folders.erase(*current);
    current = parent_note_folder_path(*current);
  }
}

// Adds what lies below the directory, not the directory itself, so callers that need it in the set
// insert it first. A missing path, a link or a plain file succeeds and adds nothing. On a read
// error, folders found so far stay in the given set.
Result<void> collect_note_folder_paths(const fs::path& directory, std::string_view prefix, NoteFolderSet& folders) {
  std::set<DirectoryIdentity> visited;
  struct stat info{};
  if (::lstat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return {};
  // The starting directory counts as seen, so a mount of it further down is not walked again.
  visited.insert({info.st_dev, info.st_ino});
  return collect_below(directory, std::string(prefix), folders, visited);
}

// The caller must hold the mutex. It costs one path comparison when the root is unchanged and a
// full scan when it differs.
Result<void> ensure_notes_tree_cache_layout(NotesTreeRuntimeCacheState& state, const fs::path& workspace_root) {
  const fs::path notes_root = notes_root_of(workspace_root);
  if (state.notes_root == notes_root) return {};
  // Recorded first: after a failed scan the previous set stays and the same
  // workspace is not scanned again until rebuild is asked for.
  state.notes_root = notes_root;
  return scan_into(state, notes_root);
}

// Looks at whole components anywhere in the path: "notes/.git/x" matches, "notes/my.git" does not.
bool is_in_version_control_folder(std::string_view folder_path) {
  std::size_t begin = 0;
  while (begin <= folder_path.size()) {
    std::size_t end = folder_path.find('/', begin);
    if (end == std::string_view::npos) end = folder_path.size();
    if (is_version_control_folder_name(folder_path.substr(begin, end - begin))) return true;
    begin = end + 1;
  }
  return false;
}

// Counts slashes, so "notes" is 0 and "notes/a/b" is 2. It expects a path without a trailing
// slash.
std::size_t note_folder_depth(std::string_view folder_path) {
  return static_cast<std::size_t>(std::count(folder_path.begin(), folder_path.end(), '/'));
}

// Groups the folders by parent first, then builds downward from "notes". Depth starts at 1 for its
// direct children, matching note_folder_depth, so the limit falls at the same level as in the disk
// walk.
std::vector<NoteFolderNode> build_note_folder_tree(const NoteFolderSet& folders) {
  std::map<std::string, std::vector<std::string>> children;
  for (const auto& member : folders) {
    if (is_in_version_control_folder(member)) continue;
    children[parent_note_folder_path(member).value_or("notes")].push_back(member);
  }
  // The recursion is as deep as the depth limit, never as the folder set.
  const auto build = [&](const auto& self, const std::string& parent,
                         std::size_t depth) -> std::vector<NoteFolderNode> {
    std::vector<NoteFolderNode> nodes;
    const auto found = children.find(parent);
    if (found == children.end()) return nodes;
    for (const auto& member : found->second) {
      NoteFolderNode node{member, folder_name_from_path(member), {}, false};
      if (depth < kNoteFolderDepthLimit) {
        node.children = self(self, member, depth + 1);
      } else {
        // Folders recorded through events may lie any distance past the limit; the flag needs just
        // one direct child.
        node.deeper_than_shown = children.contains(member);
      }
      nodes.push_back(std::move(node));
    }
    return nodes;
  };
  return build(build, "notes", 1);
}

Result<NotesTreeRuntimeCache> NotesTreeRuntimeCache::build(const workspace::WorkspaceLayout& layout) {
  NotesTreeRuntimeCache cache;
  QV_TRY(cache.rebuild(layout));
  return cache;
}

// Scans even when the root is unchanged. The root is set before the scan, so after a failure the
// old set stays and later calls do not retry by themselves. The method is const because it changes
// the state behind shared_, not the object.
Result<void> NotesTreeRuntimeCache::rebuild(const workspace::WorkspaceLayout& layout) const {
  const shared::MutexLock lock(shared_->mutex);
  shared_->state.notes_root = notes_root_of(layout.root());
  return scan_into(shared_->state, *shared_->state.notes_root);
}

Result<std::vector<NoteFolderNode>> NotesTreeRuntimeCache::list_folders(
    const workspace::WorkspaceLayout& layout) const {
  NoteFolderSet copy;
  {
    const shared::MutexLock lock(shared_->mutex);
    QV_TRY(ensure_notes_tree_cache_layout(shared_->state, layout.root()));
    // The tree is built from a copy, so the mutex is not held during that work and the result is a
    // snapshot.
    copy = shared_->state.folder_paths;
  }
  return build_note_folder_tree(copy);
}

Result<void> NotesTreeRuntimeCache::record_folder_created(const workspace::WorkspaceLayout& layout,
                                                          std::string_view folder_path) const {
  // Normalizing comes before the lock and any change, so a bad path leaves the cache as it was.
  const std::string folder = QV_TRY(normalize_folder_path(folder_path));
  const shared::MutexLock lock(shared_->mutex);
  QV_TRY(ensure_notes_tree_cache_layout(shared_->state, layout.root()));
  insert_folder_lineage(shared_->state.folder_paths, folder);
  return {};
}

Result<void> NotesTreeRuntimeCache::record_folder_deleted(const workspace::WorkspaceLayout& layout,
                                                          std::string_view folder_path) const {
  const std::string folder = QV_TRY(normalize_folder_path(folder_path));
  const shared::MutexLock lock(shared_->mutex);
  QV_TRY(ensure_notes_tree_cache_layout(shared_->state, layout.root()));
  // The slash limits the removal to true descendants: deleting "notes/a" leaves "notes/ab" in
  // place.
  const std::string below = folder + "/";
  std::erase_if(shared_->state.folder_paths,
                [&](const std::string& member) { return member == folder || member.starts_with(below); });
  return {};
}

Result<void> NotesTreeRuntimeCache::record_folder_renamed(const workspace::WorkspaceLayout& layout,
                                                          std::string_view old_folder_path,
                                                          std::string_view new_folder_path) const {
  const std::string old_folder = QV_TRY(normalize_folder_path(old_folder_path));
  const std::string new_folder = QV_TRY(normalize_folder_path(new_folder_path));
  const shared::MutexLock lock(shared_->mutex);
  QV_TRY(ensure_notes_tree_cache_layout(shared_->state, layout.root()));
  NoteFolderSet& folders = shared_->state.folder_paths;
  const std::string below = old_folder + "/";
  // Moves are gathered first because changing the set inside the loop over it could invalidate the
  // iteration.
  std::vector<std::pair<std::string, std::string>> moves;
  for (const auto& member : folders) {
    if (member == old_folder) {
      moves.emplace_back(member, new_folder);
    } else if (member.starts_with(below)) {
      moves.emplace_back(member, new_folder + "/" + member.substr(below.size()));
    }
  }
  // All old paths go before any new one is added, so a path that is both an old and a new one
  // survives.
  for (const auto& [from, to] : moves) folders.erase(from);
  // Adds the target's ancestors too: moving "notes/x" to "notes/b/c/x" brings in "notes/b" and
  // "notes/b/c". It also records the new folder when the old one was not in the set.
  insert_folder_lineage(folders, new_folder);
  for (const auto& [from, to] : moves) folders.insert(to);
  return {};
}

// Handles a rescan request from any batch first, since a fresh scan replaces what the single
// changes would do. Otherwise file changes run across all batches, then the named folders. Changes
// are made in place, so an error in a later folder leaves the earlier ones applied.
Result<void> NotesTreeRuntimeCache::apply_workspace_change_batches(
    const fs::path& workspace_root, const std::vector<workspace::DebouncedWorkspaceChanges>& batches) const {
  const shared::MutexLock lock(shared_->mutex);
  QV_TRY(ensure_notes_tree_cache_layout(shared_->state, workspace_root));
  NoteFolderSet& folders = shared_->state.folder_paths;
  const auto created = [&](const std::string& path) REQUIRES(shared_->mutex) {
    if (auto folder = note_folder_path_from_file_path(path)) insert_folder_lineage(folders, *folder);
  };
  const auto removed = [&](const std::string& path) REQUIRES(shared_->mutex) {
    if (auto folder = note_folder_path_from_file_path(path))
      prune_missing_folder_lineage(folders, workspace_root, *folder);
  };
  for (const auto& batch : batches) {
    // The watcher lost track of what changed: the folder set is read again.
    if (batch.rescan_requested) return scan_into(shared_->state, notes_root_of(workspace_root));
  }
  // A folder named by its own event is what the disk holds now: there, it
  // joins the set with the folders below it (a tree moved in brings them);
  // gone, it leaves with everything below it.
  const auto folder_changed = [&](const std::string& folder) REQUIRES(shared_->mutex) -> Result<void> {
    if (folder != "notes" && !folder.starts_with("notes/")) return {};
    if (is_in_version_control_folder(folder)) return {};
    struct stat info{};
    // lstat does not follow links, so a folder replaced by a link is treated as gone, in line with
    // the scan.
    if (::lstat((workspace_root / folder).c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      // Goes first because the walk on the next line adds only what is below the folder.
      insert_folder_lineage(folders, folder);
      return collect_note_folder_paths(workspace_root / folder, folder, folders);
    }
    const std::string below = folder + "/";
    std::erase_if(folders, [&](const std::string& member) { return member == folder || member.starts_with(below); });
    // The parents may have disappeared in the same removal, so they are checked against the disk
    // as well.
    if (auto parent = parent_note_folder_path(folder)) prune_missing_folder_lineage(folders, workspace_root, *parent);
    return {};
  };
  for (const auto& batch : batches) {
    for (const auto& change : batch.changes) {
      if (change.tree != workspace::WorkspaceChangeTree::Notes) continue;
      switch (change.kind) {
        case workspace::WorkspaceFileChange::Kind::Created:
        case workspace::WorkspaceFileChange::Kind::Modified:
          created(change.path);
          break;
        case workspace::WorkspaceFileChange::Kind::Removed:
          removed(change.path);
          break;
        case workspace::WorkspaceFileChange::Kind::Renamed:
          // The old side checks the disk before dropping a folder, so renaming a file within
          // "notes/a" keeps "notes/a" while it exists.
          removed(change.path);
          created(change.to);
          break;
      }
    }
  }
  // Last, so that the disk has the final word on the folders named.
  for (const auto& batch : batches) {
    for (const auto& folder : batch.note_folders) QV_TRY(folder_changed(folder));
  }
  return {};
}

// Returns a copy of the set as it stands and does not trigger a scan, unlike list_folders.
Result<NoteFolderSet> NotesTreeRuntimeCache::folder_paths() const {
  const shared::MutexLock lock(shared_->mutex);
  return shared_->state.folder_paths;
}

}  // namespace qv::notes
