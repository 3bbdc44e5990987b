/*
 * Recognises Markdown files by extension and turns a path inside the root into relative text, or
 * an error when it lies elsewhere.
 */
#include "sync/domain/watched_paths.hpp"

#include <fmt/format.h>

#include "shared/domain/workspace_path_rules.hpp"

namespace qv::sync {

bool has_markdown_extension(const std::filesystem::path& path) {
  // A file named just ".md" does not count, because std::filesystem gives such a name no
  // extension.
  return path.extension() == ".md";
}

shared::Result<std::string> relative_comparison_path(const std::filesystem::path& root,
                                                     const std::filesystem::path& path) {
  if (!shared::is_inside(path, root)) {
    return std::unexpected(shared::DomainError::infrastructure(
        fmt::format("failed to convert {} into workspace-relative path: {}", path.string(), "prefix not found")));
  }
  return shared::relative_text_below(root, path);
}

}  // namespace qv::sync
