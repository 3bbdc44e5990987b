#pragma once

// The temporary audio store on the file system: one "{session id}.wav" per
// kept recording directly inside a private root directory.

#include <filesystem>

#include "capture/domain/temporary_audio_file.hpp"

namespace qv::capture {

class StdTemporaryAudioFileManager final : public TemporaryAudioFileManager {
 public:
  explicit StdTemporaryAudioFileManager(std::filesystem::path root) : root_(std::move(root)) {}

  // The per-user private directory "audio".
  static std::filesystem::path default_root_dir();
  static shared::Result<TemporaryAudioFile> retryable_audio_from_path(const std::filesystem::path& path);

  shared::Result<TemporaryAudioFile> persist(const RecordingSessionId& session_id, std::string_view bytes) override;
  shared::Result<std::optional<TemporaryAudioFile>> load(const RecordingSessionId& session_id) override;
  shared::Result<std::vector<TemporaryAudioFile>> list_retryable() override;
  shared::Result<void> delete_file(const TemporaryAudioFile& audio) override;
  shared::Result<void> mark_retryable(const TemporaryAudioFile& audio) override;
  // Removes every file (and link) directly in the root, working on a
  // descriptor of the root so that a swapped path cannot redirect it.
  shared::Result<std::uint64_t> cleanup() override;

  const std::filesystem::path& root() const noexcept { return root_; }

 private:
  std::filesystem::path file_for(const RecordingSessionId& session_id) const;
  std::filesystem::path root_;
};

// Empties a directory of recordings the same way (the live directory at start-up).
shared::Result<std::uint64_t> remove_files_in_directory(const std::filesystem::path& directory);

}  // namespace qv::capture
