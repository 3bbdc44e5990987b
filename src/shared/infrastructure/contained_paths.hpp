#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shared/domain/result.hpp"
#include "shared/domain/workspace_path_rules.hpp"

namespace qv::shared {

// Workspace-relative paths ("notes/…", "wiki/…") turned into absolute paths
// that provably stay inside their directory, also through symbolic links. Every
// path that comes from outside goes through here (after the text rules of
// shared/domain/workspace_path_rules.hpp) before a file is touched.

// The path with its longest existing leading part canonicalised (links followed)
// and the missing trailing names appended unchanged.
Result<std::filesystem::path> resolve_path_with_missing_segments(const std::filesystem::path& path);

// The resolved candidate, when it lies inside the resolved root (component by
// component; the root itself counts as inside).
Result<std::filesystem::path> ensure_within(const std::filesystem::path& root, const std::filesystem::path& candidate);

// Refuses a relative path below the root that is, or passes through, a
// symbolic link: a link is never a note or a page, and a link to a directory is
// never followed. Names that do not exist yet pass.
Result<void> reject_symbolic_links_below(const std::filesystem::path& root, std::string_view relative_path);

// Whether anything is at the path itself (a dangling link counts), links not followed.
bool entry_exists(const std::filesystem::path& path);

// The candidate's own directory entry, for writing or removing it: the
// candidate must resolve inside the root (links followed, as ensure_within),
// and the result is its resolved parent directory joined with its last name,
// which is not followed. Replacing or unlinking that path acts on a symbolic
// link itself, never on the file it points to.
Result<std::filesystem::path> entry_path_within(const std::filesystem::path& root,
                                                const std::filesystem::path& candidate);

// A note path both ways: resolved (links followed, as resolve_notes_path) and
// as its own directory entry (as entry_path_within), each path resolved once.
struct ResolvedEntry {
  std::filesystem::path resolved;
  std::filesystem::path entry;
};
Result<ResolvedEntry> resolve_notes_entry(const std::filesystem::path& workspace_root,
                                          const std::filesystem::path& notes_dir, std::string_view relative_path,
                                          MarkdownFileRequirement requirement);

// A note or folder path resolved inside the notes directory.
Result<std::filesystem::path> resolve_notes_path(const std::filesystem::path& workspace_root,
                                                 const std::filesystem::path& notes_dir, std::string_view relative_path,
                                                 MarkdownFileRequirement requirement);

// A wiki page path "wiki/{stem}.md" (directly in the wiki directory) resolved inside it.
Result<std::filesystem::path> resolve_flat_wiki_markdown_path(const std::filesystem::path& workspace_root,
                                                              const std::filesystem::path& wiki_dir,
                                                              std::string_view relative_path);

// The workspace-relative text of an existing file or folder, with forward slashes.
Result<std::string> relative_workspace_path(const std::filesystem::path& workspace_root,
                                            const std::filesystem::path& path);

// Every regular file below the directory (hidden files included), sorted
// component by component. Symbolic links are left out and never followed.
Result<std::vector<std::filesystem::path>> collect_files_recursive(const std::filesystem::path& directory);

}  // namespace qv::shared
