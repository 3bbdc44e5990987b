#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shared/domain/result.hpp"

namespace qv::shared {

// The text rules for workspace-relative paths ("notes/…", "wiki/…") and new
// names, checked before any path is resolved: nothing here reads the disk.
// shared/infrastructure/contained_paths.hpp resolves the paths that pass them.

// The components of a slash-separated text path: a leading "/" is one root
// component, repeated separators and interior "." are skipped, a leading "." is
// kept as its own component, and a trailing separator adds nothing.
std::vector<std::string_view> relative_path_components(std::string_view path);

// A relative path under the prefix ("notes/" or "wiki/") made only of ordinary
// names, free of control characters. A backslash is an ordinary character of a name.
Result<void> validate_relative_path(std::string_view path, std::string_view prefix, std::string_view shown_prefix);

enum class MarkdownFileRequirement { NotRequired, Required };

// The text checks of a wiki page path: "wiki/{stem}.md" with a stem free of separators.
Result<void> validate_flat_wiki_markdown_path(std::string_view relative_path);

// A new note or folder name: one path segment, ending with ".md" when required.
Result<void> validate_note_new_name(std::string_view name, MarkdownFileRequirement requirement);

// The relative path of the sibling named new_name ("notes/a/old.md" + "new.md" gives "notes/a/new.md").
Result<std::string> rebuild_sibling_relative_path(std::string_view path, std::string_view new_name);

// Whether the path begins with every component of the root (the root itself included).
bool is_inside(const std::filesystem::path& candidate, const std::filesystem::path& root);
// The components of the path after those of the root, as text with forward
// slashes (invalid UTF-8 replaced); the path must lie inside the root.
std::string relative_text_below(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace qv::shared
