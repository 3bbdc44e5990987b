#pragma once

#include "ingest/domain/watched_source_files.hpp"

namespace qv::ingest {

// The watched files on disk, under the rules registration follows: a
// directory lists what registering it would take, a file is read only up to
// the size cap, and the descendant test resolves links as a listing does.
class OsWatchedSourceFiles final : public WatchedSourceFiles {
 public:
  shared::Result<std::string> read_text_file(const std::string& path) const override;
  shared::Result<std::vector<std::string>> list_files(const std::string& directory) const override;
  std::unique_ptr<WatchedPathAncestry> path_ancestry() const override;
};

}  // namespace qv::ingest
