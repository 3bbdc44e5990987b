/*
 * Keeps audio in directories of mode 0700 and files of mode 0600 that belong to the current user.
 * The environment decides the base directory, and below it each transcription gets a scratch
 * directory named "run-" plus six characters, which its owner object removes when destroyed. A
 * sweep by that same prefix clears those left by runs that never got so far. Files are written
 * under a temporary name and renamed, and are read back under a size cap.
 */
#include "capture/infrastructure/private_audio_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "shared/infrastructure/file_access.hpp"

namespace qv::capture {

namespace fs = std::filesystem;

namespace {

// Must be called straight after the failing call: a later close or unlink may overwrite errno.
std::error_code last_error() {
  return std::error_code(errno, std::system_category());
}

shared::DomainError directory_error(std::string_view detail) {
  return shared::DomainError::infrastructure(fmt::format("failed to create temporary audio directory: {}", detail));
}

// A relative or empty value counts as unset, so "cache" gives nothing while "/run/user/1000" is
// used.
std::optional<fs::path> absolute_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value != '/') return std::nullopt;
  return fs::path(value);
}

}  // namespace

// The first absolute variable wins. With only HOME set, to "/h", the result is
// "/h/.cache/quorvellin".
fs::path private_audio_base_dir() {
  if (auto runtime = absolute_variable("XDG_RUNTIME_DIR")) return *runtime / "quorvellin";
  if (auto cache = absolute_variable("XDG_CACHE_HOME")) return *cache / "quorvellin";
  if (auto home = absolute_variable("HOME")) return *home / ".cache" / "quorvellin";
  return fs::path("/nonexistent-home/.cache/quorvellin");
}

shared::Result<void> ensure_private_directory(const fs::path& directory) {
  if (directory.empty() || !directory.is_absolute())
    return std::unexpected(directory_error("the path is not absolute"));
  // Each missing level is made 0700; levels that exist are left as they are,
  // save the last, which must be ours alone.
  std::vector<fs::path> missing;
  // Climbs until a level exists: for /a/b/c with only /a present, missing holds /a/b/c and then
  // /a/b. An error other than ENOENT ends the walk, since it does not show that the level is
  // missing.
  for (fs::path level = directory; !level.empty() && level != level.root_path(); level = level.parent_path()) {
    struct stat info{};
    if (::lstat(level.c_str(), &info) == 0) break;
    if (errno != ENOENT) return std::unexpected(directory_error(shared::system_error_text(errno)));
    missing.push_back(level);
  }
  // Walked backwards, because a parent must exist before its child can be made.
  for (auto level = missing.rbegin(); level != missing.rend(); ++level) {
    // EEXIST is accepted since another process may have made the level after the walk; the checks
    // below judge whatever the last level now is.
    if (::mkdir(level->c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(directory_error(shared::system_error_text(errno)));
    }
  }
  struct stat info{};
  // lstat looks at the last level itself, where stat would follow a symbolic link and hide it from
  // the next test.
  if (::lstat(directory.c_str(), &info) != 0) return std::unexpected(directory_error(shared::system_error_text(errno)));
  if (S_ISLNK(info.st_mode)) {
    return std::unexpected(directory_error(fmt::format("'{}' is a symbolic link", directory.string())));
  }
  if (!S_ISDIR(info.st_mode)) {
    return std::unexpected(directory_error(fmt::format("'{}' is not a directory", directory.string())));
  }
  if (info.st_uid != ::geteuid()) {
    return std::unexpected(directory_error(fmt::format("'{}' belongs to another user", directory.string())));
  }
  // Only the permission bits are compared, so 0755 is tightened to 0700. chmod follows links,
  // which is why links were refused above.
  if ((info.st_mode & 0777) != 0700 && ::chmod(directory.c_str(), 0700) != 0) {
    return std::unexpected(directory_error(shared::system_error_text(errno)));
  }
  return {};
}

std::expected<void, std::error_code> write_private_file(const fs::path& path, std::string_view bytes) {
  // The bytes go to a temporary name beside the target and are synced before
  // the rename, so a copy cut short (a full disk) never stands as the file.
  std::string temporary = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  // mkostemp replaces the X's in place, so temporary now holds the real name that the unlink and
  // rename below need.
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  // The error is saved first because close and unlink can change errno.
  auto fail = [fd, &temporary]() {
    const auto error = last_error();
    ::close(fd);
    ::unlink(temporary.c_str());
    return std::unexpected(error);
  };
  if (::fchmod(fd, 0600) != 0) return fail();
  while (!bytes.empty()) {
    const auto written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail();
    }
    // A write may take only part of the data: if 6 of 10 bytes went out, the loop goes on with the
    // other 4.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::fsync(fd) != 0) return fail();
  // Does not use fail, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    const auto error = last_error();
    ::unlink(temporary.c_str());
    return std::unexpected(error);
  }
  // Both names are in one directory and so on one file system, where the rename replaces an
  // existing target in a single step.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const auto error = last_error();
    ::unlink(temporary.c_str());
    return std::unexpected(error);
  }
  return {};
}

std::expected<std::string, std::error_code> read_private_file(const fs::path& path) {
  // O_NOFOLLOW makes a symbolic link at the last level fail with ELOOP, which gets its own error
  // below. O_NONBLOCK keeps a FIFO from blocking the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return std::unexpected(shared::make_error_code(shared::FileReadError::SymbolicLink));
    return std::unexpected(last_error());
  }
  // Closes the descriptor on every return below; an error value is built from errno before this
  // destructor runs.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info{};
  if (::fstat(fd, &info) != 0) return std::unexpected(last_error());
  if (!S_ISREG(info.st_mode)) return std::unexpected(shared::make_error_code(shared::FileReadError::NotRegularFile));
  if (static_cast<std::uint64_t>(info.st_size) > kAudioFileReadLimit) {
    return std::unexpected(shared::make_error_code(shared::FileReadError::TooLarge));
  }
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(info.st_size));
  char chunk[65536];
  for (;;) {
    const auto got = ::read(fd, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (got == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(got));
    // Checked again while reading because the file may have grown since fstat. Exactly the limit
    // is still accepted.
    if (bytes.size() > kAudioFileReadLimit) {
      return std::unexpected(shared::make_error_code(shared::FileReadError::TooLarge));
    }
  }
  return bytes;
}

fs::path transcription_scratch_parent() {
  return private_audio_base_dir() / "transcription";
}

// Goes by name and not by age, so it must not run while a transcription is using a directory under
// parent. A parent that cannot be opened gives 0.
std::uint64_t remove_stale_scratch_directories(const fs::path& parent) {
  std::error_code error;
  std::uint64_t removed = 0;
  for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
    const auto name = it->path().filename().native();
    std::error_code kind_error;
    // is_directory follows links, so the is_symlink test is needed to leave a link named "run-..."
    // alone.
    if (!name.starts_with("run-") || !it->is_directory(kind_error) || it->is_symlink(kind_error)) continue;
    std::error_code ignored;
    // remove_all returns the largest value on failure, so a directory that could not be fully
    // removed is not counted.
    if (fs::remove_all(it->path(), ignored) != static_cast<std::uintmax_t>(-1)) ++removed;
  }
  return removed;
}

shared::Result<PrivateScratchDirectory> PrivateScratchDirectory::create(const fs::path& parent) {
  QV_TRY(ensure_private_directory(parent));
  std::string pattern = (parent / "run-XXXXXX").string();
  // mkdtemp fills in the X's inside pattern and creates the directory with mode 0700, so no two
  // runs get the same one.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(directory_error(shared::system_error_text(errno)));
  }
  return PrivateScratchDirectory(fs::path(pattern));
}

PrivateScratchDirectory::~PrivateScratchDirectory() {
  // An empty path_ means there is no directory to remove.
  if (path_.empty()) return;
  std::error_code ignored;
  // A destructor has no way to return an error, so a failure is dropped; the "run-" name lets
  // remove_stale_scratch_directories find what stayed behind.
  fs::remove_all(path_, ignored);
}

}  // namespace qv::capture
