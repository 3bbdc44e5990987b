#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace qv::ingest {

// The Markdown files (".md" in any letter case) below the workspace root that
// lie outside the workspace's own folders (".git", "wiki", ".system" and
// "notes" at the top, in any letter case) and are not the root's SCHEMA.md;
// links are never followed. Sorted by path, component by component. A failure
// is already the error code the commands answer with.
std::expected<std::vector<std::filesystem::path>, std::string> collect_workspace_root_markdown_candidates(
    const std::filesystem::path& workspace_root);

// The recursive step of the collection, appending to the list.
std::expected<void, std::string> collect_workspace_root_markdown_candidates_from_dir(
    const std::filesystem::path& workspace_root, const std::filesystem::path& directory,
    std::vector<std::filesystem::path>& candidates);

}  // namespace qv::ingest
