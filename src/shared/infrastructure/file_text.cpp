/*
 * Reads whole text files, by path or by name in an open directory, and passes both results through
 * one step that turns system errors and invalid UTF-8 into a FileReadFailure.
 */
#include "shared/infrastructure/file_text.hpp"

#include <sys/stat.h>

#include "shared/domain/unicode.hpp"
#include "shared/infrastructure/file_access.hpp"

namespace qv::shared {

namespace {

std::expected<std::string, FileReadFailure> utf8_text_of(std::expected<std::string, std::error_code> content) {
  if (!content) {
    const std::error_code& error = content.error();
    // Only ENOENT sets the flag; ENOTDIR, as for a path running through a plain file, counts as an
    // ordinary failure.
    return std::unexpected(FileReadFailure{error == std::errc::no_such_file_or_directory, system_error_text(error)});
  }
  if (!is_valid_utf8(*content)) return std::unexpected(FileReadFailure{false, kInvalidUtf8Text});
  return std::move(*content);
}

}  // namespace

std::expected<std::string, FileReadFailure> read_text_file(const std::filesystem::path& path) {
  // Notes, pages and our state files are never read through a symbolic link.
  return utf8_text_of(read_file_bytes(path, SymlinkPolicy::Refuse));
}

std::expected<std::string, FileReadFailure> read_text_file_at(int directory_fd, const char* name) {
  return utf8_text_of(read_file_bytes_at(directory_fd, name, SymlinkPolicy::Refuse));
}

bool regular_file_exists(const std::filesystem::path& path) {
  struct stat info{};
  // lstat examines a link itself; stat would follow it and accept a link to a regular file.
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace qv::shared
