#pragma once

#include "filesystem/domain/atomic_writer.hpp"

namespace qv::filesystem {

// Writes a temporary file ".{name}.{pid}.{nanos}.tmp" beside the target, syncs it,
// renames it over the target and syncs the directory.
class StdAtomicFileWriter final : public AtomicWriter {
 public:
  shared::Result<void> write_bytes(const std::filesystem::path& target, std::string_view content) const override;

  static std::filesystem::path temporary_path_for(const std::filesystem::path& target);
};

}  // namespace qv::filesystem
