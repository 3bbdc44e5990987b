/*
 * Reads whole files through POSIX calls and reports failures as a flag for "not found" plus the
 * system's text. Text reading builds on byte reading and adds a UTF-8 check.
 */
#include "filesystem/infrastructure/file_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "filesystem/infrastructure/os_error.hpp"
#include "shared/domain/unicode.hpp"

namespace qv::filesystem {

std::expected<std::string, FileReadFailure> read_file_bytes(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO planted under a note name must not hang the reader.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int code = errno;
    // Only ENOENT sets the flag; a permission error, for example, leaves it false.
    return std::unexpected(FileReadFailure{code == ENOENT, os_error_text(code)});
  }
  std::string content;
  struct stat info {};
  // The size is merely a hint for reserving memory; the loop reads until end of file, even if the
  // file grew meanwhile.
  if (::fstat(fd, &info) == 0 && info.st_size > 0) content.reserve(static_cast<size_t>(info.st_size));
  char buffer[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Save errno first, since close may overwrite it.
      const int code = errno;
      ::close(fd);
      return std::unexpected(FileReadFailure{false, os_error_text(code)});
    }
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

std::expected<std::string, FileReadFailure> read_text_file(const std::filesystem::path& path) {
  auto content = read_file_bytes(path);
  if (content && !shared::is_valid_utf8(*content)) {
    return std::unexpected(FileReadFailure{false, "stream did not contain valid UTF-8"});
  }
  return content;
}

// stat follows symbolic links, so a link to a regular file counts; a failed stat gives false.
bool regular_file_exists(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace qv::filesystem
