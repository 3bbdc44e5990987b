#pragma once

#include <string>
#include <vector>

#include "shared/domain/result.hpp"

namespace qv::dream {

// The disk as the watched-file step sees it.
class DreamWatchedFileSystemPort {
 public:
  virtual ~DreamWatchedFileSystemPort() = default;
  // The whole file as UTF-8 text, or "failed to read watched file '{}': {}".
  virtual shared::Result<std::string> read_text_file(const std::string& path) const = 0;
  // The files below the directory a watched directory takes, as text, in
  // ascending byte order; an error when the directory cannot be listed.
  virtual shared::Result<std::vector<std::string>> list_files(const std::string& directory) const = 0;
};

}  // namespace qv::dream
