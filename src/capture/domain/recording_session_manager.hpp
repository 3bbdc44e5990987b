#pragma once

// The recorder port: sessions that capture the default audio input into a WAV file.

#include <string>

#include "capture/domain/recording_session_id.hpp"
#include "shared/domain/result.hpp"
#include "shared/domain/timestamp.hpp"

namespace qv::capture {

// What a stopped session hands back: the WAV file's bytes, read at recorded_at.
struct RecordedAudio {
  std::string session_id;
  std::string bytes;
  shared::Timestamp recorded_at;
  // Where the recorder left the file; released once the bytes are kept elsewhere.
  std::string file_path;
};

class RecordingSessionManager {
 public:
  virtual ~RecordingSessionManager() = default;
  virtual shared::Result<RecordingSessionId> start_recording() = 0;
  virtual shared::Result<void> cancel_recording(const RecordingSessionId& session_id) = 0;
  virtual shared::Result<RecordedAudio> stop_recording(const RecordingSessionId& session_id) = 0;
  // Deletes the recorder's own file of a stopped session; one already gone counts as deleted.
  virtual shared::Result<void> release_recorded_file(const RecordedAudio& audio) = 0;
};

}  // namespace qv::capture
