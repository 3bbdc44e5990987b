#pragma once

// What counts as a note or page file, and the workspace-relative text of a
// path: the rules the change watcher and both reconciliations share.

#include <filesystem>
#include <string>

#include "shared/domain/result.hpp"

namespace qv::sync {

// Whether the file name ends in the extension ".md", exactly: "a.MD",
// "a.markdown" and "a.md.tmp" do not. The one rule for what can be a note or
// a wiki page, at start-up as while running.
bool has_markdown_extension(const std::filesystem::path& path);

// The path below the root as workspace-relative text with forward slashes
// (invalid UTF-8 replaced), by comparing components: neither needs to exist,
// both are taken as given (comparison forms). Infrastructure "failed to
// convert {} into workspace-relative path: {}" when the path is not below the root.
shared::Result<std::string> relative_comparison_path(const std::filesystem::path& root,
                                                     const std::filesystem::path& path);

}  // namespace qv::sync
