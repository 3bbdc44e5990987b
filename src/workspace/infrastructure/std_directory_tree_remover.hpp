#pragma once

#include "workspace/domain/port.hpp"

namespace qv::workspace {

// Walks the tree through directory descriptors (openat with O_NOFOLLOW), so a
// symbolic link anywhere below, even one swapped in while the walk runs, is
// removed as a link and never followed. Stops at the first failure; what was
// removed before it stays removed.
class StdDirectoryTreeRemover final : public DirectoryTreeRemover {
 public:
  shared::Result<void> remove_tree(const std::filesystem::path& directory) const override;
};

}  // namespace qv::workspace
