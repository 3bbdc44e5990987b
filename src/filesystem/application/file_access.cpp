/*
 * Answers directory checks through the std::filesystem overload that reports errors without
 * throwing.
 */
#include "filesystem/application/file_access.hpp"

namespace qv::filesystem {

bool is_existing_directory(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::is_directory(path, ignored);
}

}  // namespace qv::filesystem
