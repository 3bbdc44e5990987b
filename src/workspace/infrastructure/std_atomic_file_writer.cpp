/*
 * Writes content to a temporary file in the target's own folder and renames it into place, so that
 * a reader of the target finds either the old file or the whole new one. The public write calls
 * all come down to write_within, which checks the size, makes missing folders, fills and syncs the
 * temporary, asks before_rename and renames; finish_rename then syncs the folder. That order must
 * stay: a rename ahead of the content's sync could leave the target's name on content that never
 * reached the disk. Calls on one writer share only the two function pointers in calls_.
 */
#include "workspace/infrastructure/std_atomic_file_writer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#include "shared/domain/unicode.hpp"
#include "shared/domain/write_limits.hpp"
#include "shared/infrastructure/file_access.hpp"

namespace qv::workspace {

using shared::system_error_text;

StdAtomicFileWriter::StdAtomicFileWriter() : calls_{::fsync, ::close} {}

StdAtomicFileWriter::StdAtomicFileWriter(DurabilityCalls calls) : calls_(calls) {}

// The temporary has to sit in the target's folder because rename cannot move a file between file
// systems. A bare target such as "a.md" has no parent path, so its temporary is a bare name too.
std::filesystem::path StdAtomicFileWriter::temporary_path_for(const std::filesystem::path& target) {
  const std::string temp_name = writer_temporary_name();
  return target.has_parent_path() ? target.parent_path() / temp_name : std::filesystem::path(temp_name);
}

// Best effort: a folder that cannot be opened or read ends the loop without a report, and a failed
// unlink is passed over.
void StdAtomicFileWriter::remove_leftover_temporaries(const std::filesystem::path& directory) const {
  std::error_code error;
  for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    std::error_code type_error;
    // symlink_status looks at the entry itself, so a link or folder that bears a temporary's name
    // stays, as does an entry whose type cannot be read.
    if (it->symlink_status(type_error).type() != std::filesystem::file_type::regular || type_error) continue;
    if (is_writer_temporary_name(it->path())) ::unlink(it->path().c_str());
  }
}

// The missing folders of the target's path, made one at a time, each one's
// entry synced in its parent: a note saved into a new folder must not lose the
// folder, and with it the note, at a power loss.
shared::Result<void> StdAtomicFileWriter::create_parent_directories(const std::filesystem::path& parent) const {
  const auto fail = [](std::string message) -> shared::Result<void> {
    return std::unexpected(shared::DomainError::infrastructure(std::move(message)));
  };
  std::vector<std::filesystem::path> missing;
  // Collects from the deepest folder upwards: for "/w/notes/a" with only "/w" there, missing
  // becomes "/w/notes/a", "/w/notes". A relative path ends the loop when it runs empty, an
  // absolute one at the root, which is its own parent.
  for (std::filesystem::path at = parent; !at.empty(); at = at.parent_path()) {
    std::error_code error;
    if (std::filesystem::exists(at, error) || at == at.parent_path()) break;
    missing.push_back(at);
  }
  // Backwards through the list, so the outermost folder is made first and each mkdir finds its
  // parent in place.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is fine when a directory is there: someone else made it between the look above and
    // this call.
    if (::mkdir(it->c_str(), 0777) != 0 && !(errno == EEXIST && std::filesystem::is_directory(*it))) {
      const int code = errno;
      return fail(fmt::format("failed to create parent directory {}: {}", parent.string(), system_error_text(code)));
    }
    // A single relative name such as "notes" has no parent path; its entry is in the current
    // directory.
    const auto above = it->has_parent_path() ? it->parent_path() : std::filesystem::path(".");
    const int directory_fd = ::open(above.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory_fd < 0 || calls_.fsync(directory_fd) != 0) {
      // Saved at once, since the close below may overwrite errno.
      const int code = errno;
      if (directory_fd >= 0) calls_.close(directory_fd);
      return fail(fmt::format("failed to sync directory {}: {}", above.string(), system_error_text(code)));
    }
    calls_.close(directory_fd);
  }
  return {};
}

shared::Result<void> StdAtomicFileWriter::write_bytes(const std::filesystem::path& target,
                                                      std::string_view content) const {
  // The guard here answers true and replacing is allowed, so false cannot come back; only an error
  // needs passing on.
  QV_TRY(write_bytes_if(target, content, [] { return shared::Result<bool>(true); }));
  return {};
}

shared::Result<void> StdAtomicFileWriter::write_bytes_up_to(const std::filesystem::path& target,
                                                            std::string_view content, std::uint64_t byte_limit) const {
  // Goes straight to write_within because write_bytes_if fixes the limit at kFileReadLimit.
  QV_TRY(write_within(target, content, byte_limit, [] { return shared::Result<bool>(true); }, Replace::Allowed));
  return {};
}

shared::Result<bool> StdAtomicFileWriter::write_bytes_if(const std::filesystem::path& target, std::string_view content,
                                                         const std::function<shared::Result<bool>()>& before_rename,
                                                         Replace replace) const {
  return write_within(target, content, shared::kFileReadLimit, before_rename, replace);
}

shared::Result<bool> StdAtomicFileWriter::write_within(const std::filesystem::path& target, std::string_view content,
                                                       std::uint64_t byte_limit,
                                                       const std::function<shared::Result<bool>()>& before_rename,
                                                       Replace replace) const {
  const auto fail = [](std::string message) -> shared::Result<bool> {
    return std::unexpected(shared::DomainError::infrastructure(std::move(message)));
  };
  // Every file is read back through the one reader, which refuses more than
  // its limit: a larger file would be written and then never read again.
  if (content.size() > byte_limit) {
    // Content of exactly byte_limit bytes still passes. The refusal comes before the disk is
    // touched, so it leaves neither new folders nor a temporary behind.
    return std::unexpected(shared::DomainError::validation(
        fmt::format("refusing to write {}: {} bytes is more than the {} a file may hold",
                    shared::to_valid_utf8_lossy(target.filename().string()), content.size(),
                    shared::byte_limit_text(static_cast<std::size_t>(byte_limit)))));
  }
  const std::filesystem::path parent = target.parent_path();
  if (!parent.empty()) {
    if (auto made = create_parent_directories(parent); !made) return std::unexpected(std::move(made).error());
  }
  // A file that is replaced keeps its mode (a note the user made 0600 stays private).
  struct stat existing{};
  // A stat that fails, as for a missing target, counts as a new file, whose mode then comes from
  // the open below.
  const bool keep_mode = ::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
  std::filesystem::path temp;
  int fd = -1;
  // O_EXCL and O_NOFOLLOW: never write through a file or link planted under the temporary name.
  for (int attempt = 0; fd < 0 && attempt < 8; ++attempt) {
    // Asks for a name again on each try. Only a name already taken (EEXIST) leads to another try,
    // eight in all; other errors end the loop.
    temp = temporary_path_for(target);
    // A replacement starts as 0600, so its content is never open to more users than the final mode
    // allows; a new file gets 0666 less the umask.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, keep_mode ? 0600 : 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    const int code = errno;
    return fail(fmt::format("failed to create temp file {}: {}", temp.string(), system_error_text(code)));
  }
  // fchmod ignores the umask, so the old mode comes through exactly. The mask drops the file type
  // bits: 0100644 becomes 0644. It runs before any content is written.
  if (keep_mode && ::fchmod(fd, existing.st_mode & 07777) != 0) {
    const int code = errno;
    calls_.close(fd);
    ::unlink(temp.c_str());
    return fail(fmt::format("failed to keep the mode of {}: {}", target.string(), system_error_text(code)));
  }
  // Only for failures while fd is still open. From the close onwards the code just unlinks, since
  // a second close could hit a descriptor that another thread has since been given.
  auto discard = [&] {
    calls_.close(fd);
    ::unlink(temp.c_str());
  };
  size_t written = 0;
  // write may take fewer bytes than asked: of 10000 bytes, a first call that takes 4096 leaves
  // 5904 to go from offset 4096. Empty content skips the loop and gives an empty file.
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      // Interrupted before any byte was taken, so the same range is tried again.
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
  // The temporary is complete, synced and closed here, so little but the rename is left between
  // this answer and the change of the target.
  auto go_on = before_rename();
  // False and an error take the same way out: the temporary goes and the answer is returned
  // unchanged.
  if (!go_on || !*go_on) {
    ::unlink(temp.c_str());
    return go_on;
  }
  if (replace == Replace::Refused) {
    // No file may have appeared since before_rename looked; where the file
    // system cannot refuse in the rename itself, that look is the last word.
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      return finish_rename(target);
    }
    // The target appeared in the meantime. That is reported as false, just like a no from
    // before_rename, and not as an error.
    if (errno == EEXIST) {
      ::unlink(temp.c_str());
      return false;
    }
    // EINVAL comes from a file system without RENAME_NOREPLACE and ENOSYS from a kernel without
    // renameat2; both fall through to the plain rename below. Other errors are final.
    if (errno != EINVAL && errno != ENOSYS) {
      const int code = errno;
      ::unlink(temp.c_str());
      return fail(fmt::format("failed to rename temp file {} to {}: {}", temp.string(), target.string(),
                              system_error_text(code)));
    }
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int code = errno;
    ::unlink(temp.c_str());
    return fail(fmt::format("failed to rename temp file {} to {}: {}", temp.string(), target.string(),
                            system_error_text(code)));
  }
  return finish_rename(target);
}

// Called once the temporary bears the target's name, so the error paths have nothing to unlink and
// do not bring the old content back.
shared::Result<bool> StdAtomicFileWriter::finish_rename(const std::filesystem::path& target) const {
  const auto fail = [](std::string message) -> shared::Result<bool> {
    return std::unexpected(shared::DomainError::infrastructure(std::move(message)));
  };
  const std::filesystem::path parent = target.parent_path();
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
  // True means that the target now holds the new content, as opposed to the false of a write that
  // was called off.
  return true;
}

}  // namespace qv::workspace
