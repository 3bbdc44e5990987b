#pragma once

#include <cstdint>
#include <functional>

#include "workspace/domain/atomic_writer.hpp"

namespace qv::workspace {

// Writes a temporary file ".quorvellin-{16 hex digits}.tmp" beside the target,
// syncs it, renames it over the target and syncs the directory. The temporary
// name has the same short length whatever the target is called, so every name
// the system allows can be saved. A file that is replaced keeps its mode.
// A failure to sync the file, close it or sync the directory after the
// rename is an error: the content may not have reached the disk.
class StdAtomicFileWriter final : public AtomicWriter {
 public:
  // The calls that decide whether the content is durable. Tests put failing
  // ones in, since a disk that fails to sync cannot be made on demand.
  struct DurabilityCalls {
    int (*fsync)(int fd);
    int (*close)(int fd);
  };

  StdAtomicFileWriter();
  explicit StdAtomicFileWriter(DurabilityCalls calls);

  shared::Result<void> write_bytes(const std::filesystem::path& target, std::string_view content) const override;
  shared::Result<void> write_bytes_up_to(const std::filesystem::path& target, std::string_view content,
                                         std::uint64_t byte_limit) const override;
  // As write_bytes, with a last word before the rename: `before_rename` runs
  // once the new content is durable beside the target, as late as the rename
  // allows. When it answers false or fails, the target is left as it is (false
  // comes back, or its error).
  // With Replace::Refused the rename itself refuses a target that exists by
  // then (false comes back), where the file system can say so.
  enum class Replace : std::uint8_t { Allowed, Refused };
  shared::Result<bool> write_bytes_if(const std::filesystem::path& target, std::string_view content,
                                      const std::function<shared::Result<bool>()>& before_rename,
                                      Replace replace = Replace::Allowed) const;
  void remove_leftover_temporaries(const std::filesystem::path& directory) const override;

  static std::filesystem::path temporary_path_for(const std::filesystem::path& target);

 private:
  shared::Result<bool> write_within(const std::filesystem::path& target, std::string_view content,
                                    std::uint64_t byte_limit,
                                    const std::function<shared::Result<bool>()>& before_rename, Replace replace) const;
  shared::Result<void> create_parent_directories(const std::filesystem::path& parent) const;
  // Syncs the directory of a target just renamed into place.
  shared::Result<bool> finish_rename(const std::filesystem::path& target) const;

  DurabilityCalls calls_;
};

}  // namespace qv::workspace
