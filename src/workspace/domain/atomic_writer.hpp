#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "shared/domain/result.hpp"

namespace qv::workspace {

// Replaces a file as a whole: a reader or a crash sees the old or the new content.
class AtomicWriter {
 public:
  virtual ~AtomicWriter() = default;
  // Refuses content past the 10 MiB every reader takes in (shared::kFileReadLimit).
  virtual shared::Result<void> write_bytes(const std::filesystem::path& target, std::string_view content) const = 0;
  // The same for a state file whose reader takes in up to `byte_limit` bytes.
  virtual shared::Result<void> write_bytes_up_to(const std::filesystem::path& target, std::string_view content,
                                                 std::uint64_t byte_limit) const = 0;
  // Removes the temporaries that killed writes left directly in the
  // directory. Only for start-up, before any write can be under way.
  virtual void remove_leftover_temporaries(const std::filesystem::path& directory) const = 0;
};

// A fresh name of the form the writer gives its temporary files,
// ".quorvellin-{16 hex digits}.tmp", random on each call.
std::string writer_temporary_name();

// Whether the path's name is one the writer gives its temporary files.
bool is_writer_temporary_name(const std::filesystem::path& path);
// The same for a file name alone, as a directory listing gives it.
bool is_writer_temporary_file_name(std::string_view name);

}  // namespace qv::workspace
