#pragma once

// Where recordings lie while they exist: private directories of the user
// ($XDG_RUNTIME_DIR/quorvellin, else $XDG_CACHE_HOME/quorvellin, else
// ~/.cache/quorvellin), never a fixed name in a shared temporary directory.
// Directories are 0700 and refused when they are a link or belong to someone
// else; files are 0600 and opened without following a link.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "shared/domain/result.hpp"

namespace qv::capture {

// The per-user base directory (not created here).
std::filesystem::path private_audio_base_dir();

// Creates the directory and its missing parents (0700), and checks the
// directory itself: a real directory, owned by us, 0700 (tightened when it is
// ours but wider). "failed to create temporary audio directory: {}".
shared::Result<void> ensure_private_directory(const std::filesystem::path& directory);

// The largest recording read back whole.
inline constexpr std::uint64_t kAudioFileReadLimit = std::uint64_t{512} << 20;

// Writes the bytes to a 0600 file in one step: a temporary name beside it,
// synced, then renamed over it (a link there is replaced, never followed). On
// failure nothing is left, and an older file of the name stays as it was.
std::expected<void, std::error_code> write_private_file(const std::filesystem::path& path, std::string_view bytes);
// Reads a regular file whole, never through a link, up to kAudioFileReadLimit.
std::expected<std::string, std::error_code> read_private_file(const std::filesystem::path& path);

// Where the scratch directories of local transcription runs are made.
std::filesystem::path transcription_scratch_parent();

// Removes the "run-*" scratch directories a run that ended without cleaning up
// (a crash) left under the parent; gives how many went.
std::uint64_t remove_stale_scratch_directories(const std::filesystem::path& parent);

// A private directory for one run of a child, removed with what it holds when
// this goes out of scope.
class PrivateScratchDirectory {
 public:
  static shared::Result<PrivateScratchDirectory> create(const std::filesystem::path& parent);
  PrivateScratchDirectory(PrivateScratchDirectory&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
  }
  PrivateScratchDirectory& operator=(PrivateScratchDirectory&&) = delete;
  ~PrivateScratchDirectory();
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  explicit PrivateScratchDirectory(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace qv::capture
