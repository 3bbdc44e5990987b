#include "shared/infrastructure/file_access.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace qv::shared {

namespace {

class FileReadCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "file read"; }
  std::string message(int value) const override {
    switch (static_cast<FileReadError>(value)) {
      case FileReadError::NotRegularFile:
        return "not a regular file";
      case FileReadError::TooLarge:
        return "file is larger than 10 MiB";
      case FileReadError::SymbolicLink:
        return "is a symbolic link, which is left alone";
    }
    return "unreadable file";
  }
};

std::error_code last_error() {
  return std::error_code(errno, std::system_category());
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

const std::error_category& file_read_category() noexcept {
  static const FileReadCategory category;
  return category;
}

std::error_code make_error_code(FileReadError error) noexcept {
  return std::error_code(static_cast<int>(error), file_read_category());
}

// The text is wanted most when the process has run out of descriptors, and
// the sanitizer's check of a virtual call's object type then needs one itself
// (it tests the memory through a pipe) and reports a valid category as broken.
// So the category is compared by address and its one virtual call is made here,
// outside that check.
#if defined(__clang__)
__attribute__((no_sanitize("vptr")))
#endif
std::string
system_error_text(const std::error_code& error) {
  const std::error_category& category = error.category();
  std::string text = category.message(error.value());
  if (&category == &file_read_category()) return text;
  return fmt::format("{} (os error {})", text, error.value());
}

std::string system_error_text(int errno_value) {
  return system_error_text(std::error_code(errno_value, std::system_category()));
}

std::expected<FilePresence, std::error_code> probe_file(const std::filesystem::path& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) == 0) return FilePresence::Present;
  const int code = errno;
  if (code == ENOENT || code == ENOTDIR) return FilePresence::Absent;
  return std::unexpected(std::error_code(code, std::system_category()));
}

std::expected<std::string, std::error_code> read_file_bytes(const std::filesystem::path& path, SymlinkPolicy links,
                                                            std::uint64_t limit) {
  return read_file_bytes_at(AT_FDCWD, path.c_str(), links, limit);
}

std::expected<std::string, std::error_code> read_file_bytes_at(int directory_fd, const char* name, SymlinkPolicy links,
                                                               std::uint64_t limit) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (links == SymlinkPolicy::Refuse) flags |= O_NOFOLLOW;
  const Descriptor fd(::openat(directory_fd, name, flags));
  if (fd.get() < 0) {
    // With O_NOFOLLOW a link as the last name is what ELOOP means.
    if (errno == ELOOP && links == SymlinkPolicy::Refuse) {
      return std::unexpected(make_error_code(FileReadError::SymbolicLink));
    }
    return std::unexpected(last_error());
  }
  struct stat info{};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(last_error());
  if (!S_ISREG(info.st_mode)) return std::unexpected(make_error_code(FileReadError::NotRegularFile));
  if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > limit) {
    return std::unexpected(make_error_code(FileReadError::TooLarge));
  }
  // The bytes go straight into the result, which has room for one byte more
  // than the size at open: a read that fills the size and comes short of that
  // byte has met the end, so most files take one read, not two.
  const auto size_at_open = static_cast<std::size_t>(info.st_size);
  std::string content(size_at_open + 1, '\0');
  std::size_t filled = 0;
  while (true) {
    if (filled == content.size()) {
      content.resize(static_cast<std::size_t>(std::min<std::uint64_t>(content.size() * 2, limit + 1)));
    }
    const ssize_t n = ::read(fd.get(), content.data() + filled, content.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
    // A file that grows while it is read is held to the same limit.
    if (filled > limit) return std::unexpected(make_error_code(FileReadError::TooLarge));
    if (filled == size_at_open && filled < content.size()) break;
  }
  content.resize(filled);
  return content;
}

namespace {

std::filesystem::file_type type_of_mode(mode_t mode) {
  using std::filesystem::file_type;
  if (S_ISREG(mode)) return file_type::regular;
  if (S_ISDIR(mode)) return file_type::directory;
  if (S_ISLNK(mode)) return file_type::symlink;
  if (S_ISFIFO(mode)) return file_type::fifo;
  if (S_ISSOCK(mode)) return file_type::socket;
  if (S_ISBLK(mode)) return file_type::block;
  if (S_ISCHR(mode)) return file_type::character;
  return file_type::unknown;
}

// The type the listing reported (DTTOIF gives its mode bits), or, where the
// file system reports none, the entry's own; the error of that lookup.
std::filesystem::file_type type_of_listed(int directory_fd, const dirent& entry, std::error_code& error) {
  if (entry.d_type != DT_UNKNOWN) return type_of_mode(DTTOIF(entry.d_type));
  struct stat status{};
  if (::fstatat(directory_fd, entry.d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
    error = std::error_code(errno, std::generic_category());
    return std::filesystem::file_type::none;
  }
  return type_of_mode(status.st_mode);
}

}  // namespace

std::expected<void, std::error_code> list_directory(const std::filesystem::path& directory,
                                                    const std::function<void(const ListedEntry&)>& take) {
  DIR* const stream = ::opendir(directory.c_str());
  if (stream == nullptr) return std::unexpected(std::error_code(errno, std::generic_category()));
  const std::unique_ptr<DIR, int (*)(DIR*)> closes(stream, &::closedir);
  const int fd = ::dirfd(stream);
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
      return {};
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    std::error_code error;
    const std::filesystem::file_type type = type_of_listed(fd, *entry, error);
    take(ListedEntry{name, type, error});
  }
}

bool is_existing_directory(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::is_directory(path, ignored);
}

}  // namespace qv::shared
