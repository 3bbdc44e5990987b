#pragma once

// The store of finished recordings kept for transcription and its retry.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/domain/recording_session_id.hpp"
#include "shared/domain/result.hpp"

namespace qv::capture {

struct TemporaryAudioFile {
  RecordingSessionId session_id;
  // The full path, invalid UTF-8 replaced.
  std::string path;
  std::int64_t byte_len = 0;
};

class TemporaryAudioFileManager {
 public:
  virtual ~TemporaryAudioFileManager() = default;
  virtual shared::Result<TemporaryAudioFile> persist(const RecordingSessionId& session_id, std::string_view bytes) = 0;
  virtual shared::Result<std::optional<TemporaryAudioFile>> load(const RecordingSessionId& session_id) = 0;
  virtual shared::Result<std::vector<TemporaryAudioFile>> list_retryable() = 0;
  virtual shared::Result<void> delete_file(const TemporaryAudioFile& audio) = 0;
  virtual shared::Result<void> mark_retryable(const TemporaryAudioFile& audio) = 0;
  virtual shared::Result<std::uint64_t> cleanup() = 0;
};

// Turns speech in a kept recording into text.
class Transcriber {
 public:
  virtual ~Transcriber() = default;
  virtual shared::Result<std::string> transcribe(const TemporaryAudioFile& audio) = 0;
};

}  // namespace qv::capture
