#pragma once

// The disk as the watched sources see it, for the steps outside registration
// that keep the watched rows in line with it (the nightly dream's).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shared/domain/result.hpp"

namespace qv::ingest {

// A watched file, alone or in a watched directory, is taken only up to this size.
inline constexpr std::uintmax_t kWatchedFileSizeLimit = 10 * 1024 * 1024;

// Whether a path lies below a directory where their links lead. Each path is
// resolved once for the object's life, so one pass over the rows sees the
// disk as it was when it first asked about a path.
class WatchedPathAncestry {
 public:
  virtual ~WatchedPathAncestry() = default;
  virtual bool is_descendant(const std::string& candidate, const std::string& ancestor) = 0;
};

class WatchedSourceFiles {
 public:
  virtual ~WatchedSourceFiles() = default;
  // The whole file as UTF-8 text, or "failed to read watched file '{}': {}";
  // a file past the size cap is refused.
  virtual shared::Result<std::string> read_text_file(const std::string& path) const = 0;
  // The files below the directory that registering it would take (import
  // extensions, no dot-entries or version-control folders, links not
  // followed), as text, in ascending byte order; an error when the directory
  // cannot be listed.
  virtual shared::Result<std::vector<std::string>> list_files(const std::string& directory) const = 0;
  // A descendant test of its own for one pass.
  virtual std::unique_ptr<WatchedPathAncestry> path_ancestry() const = 0;
};

}  // namespace qv::ingest
