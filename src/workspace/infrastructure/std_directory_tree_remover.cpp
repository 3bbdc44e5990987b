/*
 * Deletes a directory with all it holds, depth first. remove_tree opens the top directory and
 * gives the descriptor to remove_contents, which unlinks plain entries, calls itself for
 * subdirectories and removes each one once it is empty; the top directory goes last, by its path.
 * The first system error ends the walk and is handed up through every level.
 */
#include "workspace/infrastructure/std_directory_tree_remover.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "shared/infrastructure/file_access.hpp"

namespace qv::workspace {

using shared::system_error_text;

namespace {

std::unexpected<shared::DomainError> os_failure(int code) {
  return std::unexpected(shared::DomainError::infrastructure(system_error_text(code)));
}

// O_NOFOLLOW makes the open fail when the name has become a symbolic link since the caller's
// fstatat saw a directory.
int open_directory_at(int parent_fd, const char* name) {
  return ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Empties the directory open at `fd` (the descriptor stays owned by the caller).
shared::Result<void> remove_contents(int fd) {
  // closedir also closes the descriptor that the stream was made from, so the stream gets a
  // duplicate and fd stays usable for the calls below.
  const int listing_fd = ::dup(fd);
  if (listing_fd < 0) return os_failure(errno);
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    const int code = errno;
    ::close(listing_fd);
    return os_failure(code);
  }
  // Names are collected first: removing entries while reading the same stream may skip some.
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only an errno cleared before each call
  // tells the two apart.
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      names.emplace_back(entry->d_name);
    errno = 0;
  }
  const int read_error = errno;
  ::closedir(listing);
  if (read_error != 0) return os_failure(read_error);

  for (const auto& name : names) {
    struct stat info{};
    if (::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry that is already gone is as good as removed.
      if (errno == ENOENT) continue;
      return os_failure(errno);
    }
    if (S_ISDIR(info.st_mode)) {
      const int child = open_directory_at(fd, name.c_str());
      if (child < 0) return os_failure(errno);
      // The child is closed before the result is looked at, so a failure further down leaks no
      // descriptor.
      auto emptied = remove_contents(child);
      ::close(child);
      if (!emptied) return emptied;
      if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return os_failure(errno);
    } else if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return os_failure(errno);
    }
  }
  return {};
}

}  // namespace

shared::Result<void> StdDirectoryTreeRemover::remove_tree(const std::filesystem::path& directory) const {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return os_failure(errno);
  auto emptied = remove_contents(fd);
  ::close(fd);
  if (!emptied) return emptied;
  if (::rmdir(directory.c_str()) != 0) return os_failure(errno);
  return {};
}

}  // namespace qv::workspace
