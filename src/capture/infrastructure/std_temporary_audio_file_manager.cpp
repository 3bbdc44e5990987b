/*
 * Keeps recordings as WAV files named after their session id in one root directory and finds them
 * again for a retry. The directory is the only record: persist writes a file, while load and
 * list_retryable rebuild its description from the file name and lstat, so the object holds nothing
 * but the root path. A root that does not exist yet counts as empty for loading, listing and
 * cleaning, since persist makes it on demand.
 */
#include "capture/infrastructure/std_temporary_audio_file_manager.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "capture/infrastructure/private_audio_files.hpp"
#include "shared/domain/unicode.hpp"
#include "shared/infrastructure/file_access.hpp"

namespace qv::capture {

namespace fs = std::filesystem;

namespace {

// A length above the int64 maximum is held at that maximum; a plain cast would turn it negative.
std::int64_t clamp_length(std::uintmax_t length) {
  constexpr auto max = static_cast<std::uintmax_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(length, max));
}

std::string path_text(const fs::path& path) {
  return shared::to_valid_utf8_lossy(path.native());
}

}  // namespace

fs::path StdTemporaryAudioFileManager::default_root_dir() {
  return private_audio_base_dir() / "audio";
}

fs::path StdTemporaryAudioFileManager::file_for(const RecordingSessionId& session_id) const {
  return root_ / fmt::format("{}.wav", session_id.as_str());
}

shared::Result<TemporaryAudioFile> StdTemporaryAudioFileManager::retryable_audio_from_path(const fs::path& path) {
  const auto stem = path.stem().native();
  if (stem.empty() || !shared::is_valid_utf8(stem)) {
    return shared::broken(fmt::format("failed to read temporary audio filename '{}'", path_text(path)));
  }
  auto session_id = QV_TRY(RecordingSessionId::try_from_string(stem));
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0) {
    return shared::broken(fmt::format("failed to read temporary audio metadata: {}", shared::system_error_text(errno)));
  }
  return TemporaryAudioFile{std::move(session_id), path_text(path),
                            clamp_length(static_cast<std::uintmax_t>(info.st_size))};
}

shared::Result<TemporaryAudioFile> StdTemporaryAudioFileManager::persist(const RecordingSessionId& session_id,
                                                                         std::string_view bytes) {
  // Done before each write and not once at the start, so a root removed in the meantime is made
  // again and a refused one gets no bytes.
  QV_TRY(ensure_private_directory(root_));
  const auto path = file_for(session_id);
  if (auto written = write_private_file(path, bytes); !written) {
    return shared::broken(
        fmt::format("failed to write temporary audio file: {}", shared::system_error_text(written.error())));
  }
  return TemporaryAudioFile{session_id, path_text(path), clamp_length(bytes.size())};
}

shared::Result<std::optional<TemporaryAudioFile>> StdTemporaryAudioFileManager::load(
    const RecordingSessionId& session_id) {
  const auto path = file_for(session_id);
  struct stat info{};
  // Any lstat failure, not only a missing file, gives an empty result, and so does a link or a
  // directory under the name; only a regular file goes on.
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::optional<TemporaryAudioFile>();
  return std::optional<TemporaryAudioFile>(QV_TRY(retryable_audio_from_path(path)));
}

shared::Result<std::vector<TemporaryAudioFile>> StdTemporaryAudioFileManager::list_retryable() {
  std::vector<TemporaryAudioFile> files;
  struct stat info{};
  if (::lstat(root_.c_str(), &info) != 0) return files;
  std::error_code error;
  fs::directory_iterator entries(root_, error);
  if (error) {
    return shared::broken(
        fmt::format("failed to read temporary audio directory: {}", shared::system_error_text(error)));
  }
  std::vector<fs::path> paths;
  // A failed increment sets the iterator to the end, which leaves the loop as if the listing were
  // complete; the check of error after the loop is what tells the two apart.
  for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    if (it->path().extension() == ".wav") paths.push_back(it->path());
  }
  if (error) {
    return shared::broken(
        fmt::format("failed to inspect temporary audio directory entry: {}", shared::system_error_text(error)));
  }
  // Directory order is unspecified, so sorting makes the result repeatable. The first path that
  // cannot be described fails the whole listing.
  std::sort(paths.begin(), paths.end());
  for (const auto& path : paths) files.push_back(QV_TRY(retryable_audio_from_path(path)));
  return files;
}

shared::Result<void> StdTemporaryAudioFileManager::delete_file(const TemporaryAudioFile& audio) {
  // A file that is already gone counts as deleted, so a repeated call succeeds.
  if (::unlink(audio.path.c_str()) != 0 && errno != ENOENT) {
    return shared::broken(fmt::format("failed to delete temporary audio file: {}", shared::system_error_text(errno)));
  }
  return {};
}

// Nothing is written: a file in the root is already what list_retryable finds, so keeping it for a
// retry only needs proof that it is still there.
shared::Result<void> StdTemporaryAudioFileManager::mark_retryable(const TemporaryAudioFile& audio) {
  struct stat info{};
  if (::lstat(audio.path.c_str(), &info) != 0) {
    return shared::broken(fmt::format("temporary audio file '{}' is missing before retry retention", audio.path));
  }
  return {};
}

shared::Result<std::uint64_t> StdTemporaryAudioFileManager::cleanup() {
  return remove_files_in_directory(root_);
}

shared::Result<std::uint64_t> remove_files_in_directory(const fs::path& directory) {
  struct stat info{};
  if (::lstat(directory.c_str(), &info) != 0) return std::uint64_t{0};
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return shared::broken(
        fmt::format("failed to read temporary audio directory: {}", shared::system_error_text(errno)));
  }
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    // errno is saved because close may change it. A failed fdopendir leaves the descriptor to us;
    // once it succeeds closedir closes it too, so the code below must not close fd.
    const int error = errno;
    ::close(fd);
    return shared::broken(
        fmt::format("failed to read temporary audio directory: {}", shared::system_error_text(error)));
  }
  struct Closer {
    DIR* dir;
    ~Closer() { ::closedir(dir); }
  } closer{listing};
  std::uint64_t removed = 0;
  for (;;) {
    // readdir gives null both at the end and on an error, and only a changed errno tells which; it
    // has to be cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      if (errno != 0) {
        return shared::broken(
            fmt::format("failed to inspect temporary audio directory entry: {}", shared::system_error_text(errno)));
      }
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat entry_info{};
    if (::fstatat(fd, entry->d_name, &entry_info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return shared::broken(
          fmt::format("failed to inspect temporary audio directory entry: {}", shared::system_error_text(errno)));
    }
    // A link is removed itself; what it points to is never touched.
    if (!S_ISREG(entry_info.st_mode) && !S_ISLNK(entry_info.st_mode)) continue;
    if (::unlinkat(fd, entry->d_name, 0) != 0 && errno != ENOENT) {
      return shared::broken(fmt::format("failed to delete stale temporary audio file '{}': {}",
                                        path_text(directory / name), shared::system_error_text(errno)));
    }
    ++removed;
  }
  return removed;
}

}  // namespace qv::capture
