#pragma once

#include "dream/domain/watched_file_system.hpp"

namespace qv::dream {

// The watched files on disk. A directory lists what registering it would take
// (import extensions, no dot-entries or version-control folders, links not
// followed); a file is read only up to the watched-file size cap.
class OsWatchedFileSystem final : public DreamWatchedFileSystemPort {
 public:
  shared::Result<std::string> read_text_file(const std::string& path) const override;
  shared::Result<std::vector<std::string>> list_files(const std::string& directory) const override;
};

}  // namespace qv::dream
