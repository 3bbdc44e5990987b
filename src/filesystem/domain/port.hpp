#pragma once

#include <filesystem>

#include "filesystem/domain/workspace_layout.hpp"
#include "shared/domain/result.hpp"

namespace qv::filesystem {

// Makes a directory a usable workspace: the directory skeleton and the starter
// files that are missing. Never overwrites a file.
class WorkspaceBootstrapper {
 public:
  virtual ~WorkspaceBootstrapper() = default;
  virtual shared::Result<void> bootstrap(const WorkspaceLayout& layout) const = 0;
};

// Removes a directory with everything below it without following symbolic
// links. The error's message is the operating system's text alone, so that the
// caller can put it into its own sentence.
class DirectoryTreeRemover {
 public:
  virtual ~DirectoryTreeRemover() = default;
  virtual shared::Result<void> remove_tree(const std::filesystem::path& directory) const = 0;
};

}  // namespace qv::filesystem
