#pragma once

#include <filesystem>
#include <string_view>

#include "shared/domain/result.hpp"

namespace qv::workspace {

// Replaces a file as a whole: a reader or a crash sees the old or the new content.
class AtomicWriter {
 public:
  virtual ~AtomicWriter() = default;
  virtual shared::Result<void> write_bytes(const std::filesystem::path& target, std::string_view content) const = 0;
};

}  // namespace qv::workspace
