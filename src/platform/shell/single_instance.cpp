#include "platform/shell/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace qv::platform {

namespace {

using shared::DomainError;

constexpr const char* kLockName = "instance.lock";
constexpr const char* kPipeName = "instance.fifo";

std::unexpected<DomainError> failure(std::string_view what, const std::filesystem::path& path, int code) {
  return std::unexpected(
      DomainError::infrastructure(fmt::format("failed to {} {}: {}", what, path.string(), std::strerror(code))));
}

// The wake-up pipe, made afresh unless a pipe of ours is already there. Only
// the lock holder calls this, so nobody else is replacing it meanwhile.
shared::Result<int> open_wake_pipe(const std::filesystem::path& path) {
  struct stat info{};
  const bool usable = ::lstat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode) && info.st_uid == ::geteuid();
  if (!usable) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failure("replace", path, errno);
    if (::mkfifo(path.c_str(), 0600) != 0) return failure("create", path, errno);
  }
  // Read and write: the pipe then never reports end of input between launches.
  const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return failure("open", path, errno);
  return fd;
}

}  // namespace

shared::Result<std::unique_ptr<SingleInstance>> SingleInstance::claim(const std::filesystem::path& directory) {
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) return failure("create", directory, error.value());
  const auto lock_path = directory / kLockName;
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return failure("open", lock_path, errno);
  int locked = 0;
  do {
    locked = ::flock(lock_fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    const int code = errno;
    ::close(lock_fd);
    if (code != EWOULDBLOCK) return failure("lock", lock_path, code);
    return std::unique_ptr<SingleInstance>(new SingleInstance(Role::Later, directory, -1, -1));
  }
  auto pipe_fd = open_wake_pipe(directory / kPipeName);
  if (!pipe_fd) {
    ::close(lock_fd);
    return std::unexpected(std::move(pipe_fd).error());
  }
  return std::unique_ptr<SingleInstance>(new SingleInstance(Role::First, directory, lock_fd, *pipe_fd));
}

SingleInstance::~SingleInstance() {
  if (pipe_fd_ >= 0) ::close(pipe_fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

shared::Result<void> SingleInstance::wake_first() const {
  const auto path = directory_ / kPipeName;
  // Without waiting: no reader (the first launch is only starting, or just
  // ended) is an error, not a hang.
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return failure("open", path, errno);
  const char byte = 1;
  ssize_t written = 0;
  do {
    written = ::write(fd, &byte, 1);
  } while (written < 0 && errno == EINTR);
  const int code = errno;
  ::close(fd);
  // A full pipe already holds a request the first launch has not read yet.
  if (written < 0 && code != EAGAIN) return failure("write", path, code);
  return {};
}

void SingleInstance::drain_wake_requests() const {
  char buffer[64];
  while (::read(pipe_fd_, buffer, sizeof buffer) > 0) {
  }
}

}  // namespace qv::platform
