#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shared/domain/result.hpp"

namespace qv::workspace {

// The rules for workspace-relative paths ("notes/…", "wiki/…") and for turning
// them into absolute paths that provably stay inside their directory, also
// through symbolic links. Every path that comes from outside goes through here
// before a file is touched.

// The path with its longest existing leading part canonicalised (links followed)
// and the missing trailing names appended unchanged.
shared::Result<std::filesystem::path> resolve_path_with_missing_segments(const std::filesystem::path& path);

// The resolved candidate, when it lies inside the resolved root (component by
// component; the root itself counts as inside).
shared::Result<std::filesystem::path> ensure_within(const std::filesystem::path& root,
                                                    const std::filesystem::path& candidate);

// Refuses a relative path below the root that is, or passes through, a
// symbolic link: a link is never a note or a page, and a link to a directory is
// never followed. Names that do not exist yet pass.
shared::Result<void> reject_symbolic_links_below(const std::filesystem::path& root, std::string_view relative_path);

// Whether anything is at the path itself (a dangling link counts), links not followed.
bool entry_exists(const std::filesystem::path& path);

// A relative path under the prefix ("notes/" or "wiki/") made only of ordinary
// names, free of control characters. A backslash is an ordinary character of a name.
shared::Result<void> validate_relative_path(std::string_view path, std::string_view prefix,
                                            std::string_view shown_prefix);

// The candidate's own directory entry, for writing or removing it: the
// candidate must resolve inside the root (links followed, as ensure_within),
// and the result is its resolved parent directory joined with its last name,
// which is not followed. Replacing or unlinking that path acts on a symbolic
// link itself, never on the file it points to.
shared::Result<std::filesystem::path> entry_path_within(const std::filesystem::path& root,
                                                        const std::filesystem::path& candidate);

enum class MarkdownFileRequirement { NotRequired, Required };

// A note or folder path resolved inside the notes directory.
shared::Result<std::filesystem::path> resolve_notes_path(const std::filesystem::path& workspace_root,
                                                         const std::filesystem::path& notes_dir,
                                                         std::string_view relative_path,
                                                         MarkdownFileRequirement requirement);

// The text checks of a wiki page path: "wiki/{stem}.md" with a stem free of separators.
shared::Result<void> validate_flat_wiki_markdown_path(std::string_view relative_path);

// A wiki page path "wiki/{stem}.md" (directly in the wiki directory) resolved inside it.
shared::Result<std::filesystem::path> resolve_flat_wiki_markdown_path(const std::filesystem::path& workspace_root,
                                                                      const std::filesystem::path& wiki_dir,
                                                                      std::string_view relative_path);

// A new note or folder name: one path segment, ending with ".md" when required.
shared::Result<void> validate_note_new_name(std::string_view name, MarkdownFileRequirement requirement);

// The relative path of the sibling named new_name ("notes/a/old.md" + "new.md" gives "notes/a/new.md").
shared::Result<std::string> rebuild_sibling_relative_path(std::string_view path, std::string_view new_name);

// Whether the path begins with every component of the root (the root itself included).
bool is_inside(const std::filesystem::path& candidate, const std::filesystem::path& root);
// The components of the path after those of the root, as text with forward
// slashes (invalid UTF-8 replaced); the path must lie inside the root.
std::string relative_text_below(const std::filesystem::path& root, const std::filesystem::path& path);

// The workspace-relative text of an existing file or folder, with forward slashes.
shared::Result<std::string> relative_workspace_path(const std::filesystem::path& workspace_root,
                                                    const std::filesystem::path& path);

// Every regular file below the directory (hidden files included), sorted
// component by component. Symbolic links are left out and never followed.
shared::Result<std::vector<std::filesystem::path>> collect_files_recursive(const std::filesystem::path& directory);

}  // namespace qv::workspace
