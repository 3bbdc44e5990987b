#include "workspace/infrastructure/std_atomic_file_writer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "shared/infrastructure/file_access.hpp"
#include "shared/domain/unicode.hpp"

namespace qv::workspace {

using shared::system_error_text;

namespace {

shared::Result<void> fail(std::string message) {
  return std::unexpected(shared::DomainError::infrastructure(std::move(message)));
}

}  // namespace

StdAtomicFileWriter::StdAtomicFileWriter() : calls_{::fsync, ::close} {}

StdAtomicFileWriter::StdAtomicFileWriter(DurabilityCalls calls) : calls_(calls) {}

std::filesystem::path StdAtomicFileWriter::temporary_path_for(const std::filesystem::path& target) {
  const std::string name =
      target.has_filename() ? shared::to_valid_utf8_lossy(target.filename().native()) : std::string("quorvellin");
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const long long nanos =
      since_epoch.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const std::string temp_name = fmt::format(".{}.{}.{}.tmp", name, ::getpid(), nanos);
  return target.has_parent_path() ? target.parent_path() / temp_name : std::filesystem::path(temp_name);
}

shared::Result<void> StdAtomicFileWriter::write_bytes(const std::filesystem::path& target,
                                                      std::string_view content) const {
  const std::filesystem::path parent = target.parent_path();
  if (!parent.empty()) {
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) {
      return fail(fmt::format("failed to create parent directory {}: {}", parent.string(), system_error_text(error)));
    }
  }
  const std::filesystem::path temp = temporary_path_for(target);
  // O_EXCL and O_NOFOLLOW: never write through a file or link planted under the temporary name.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int code = errno;
    return fail(fmt::format("failed to create temp file {}: {}", temp.string(), system_error_text(code)));
  }
  auto discard = [&] {
    calls_.close(fd);
    ::unlink(temp.c_str());
  };
  size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      discard();
      return fail(fmt::format("failed to write temp file {}: {}", temp.string(), system_error_text(code)));
    }
    written += static_cast<size_t>(n);
  }
  if (calls_.fsync(fd) != 0) {
    const int code = errno;
    discard();
    return fail(fmt::format("failed to sync temp file {}: {}", temp.string(), system_error_text(code)));
  }
  // close can report a write error that fsync did not (on network file systems).
  if (calls_.close(fd) != 0) {
    const int code = errno;
    ::unlink(temp.c_str());
    return fail(fmt::format("failed to close temp file {}: {}", temp.string(), system_error_text(code)));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int code = errno;
    ::unlink(temp.c_str());
    return fail(fmt::format("failed to rename temp file {} to {}: {}", temp.string(), target.string(), system_error_text(code)));
  }
  // The rename only survives a power loss once the directory entry is on disk.
  // The new content is in place by now; a failure here says it may not last.
  const std::filesystem::path directory = parent.empty() ? std::filesystem::path(".") : parent;
  const int directory_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory_fd < 0) {
    const int code = errno;
    return fail(fmt::format("failed to open directory {} to sync it: {}", directory.string(), system_error_text(code)));
  }
  if (calls_.fsync(directory_fd) != 0) {
    const int code = errno;
    calls_.close(directory_fd);
    return fail(fmt::format("failed to sync directory {}: {}", directory.string(), system_error_text(code)));
  }
  if (calls_.close(directory_fd) != 0) {
    const int code = errno;
    return fail(fmt::format("failed to close directory {}: {}", directory.string(), system_error_text(code)));
  }
  return {};
}

}  // namespace qv::workspace
