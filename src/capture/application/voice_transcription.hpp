#pragma once

// The use cases of a recording's audio: kept after the stop, transcribed,
// deleted on success and kept for a retry on failure, or cancelled.

#include <string>

#include "capture/domain/recording_session_id.hpp"
#include "capture/domain/recording_session_manager.hpp"
#include "capture/domain/temporary_audio_file.hpp"
#include "shared/domain/result.hpp"

namespace qv::capture {

struct TranscriptionDraft {
  std::string session_id;
  std::string transcript;
  std::string audio_path;
};

// The kept audio of the session, else the recorder's stop persisted in the store.
shared::Result<TemporaryAudioFile> stop_recording_to_temporary_audio(const RecordingSessionId& session_id,
                                                                     RecordingSessionManager& recorder,
                                                                     TemporaryAudioFileManager& store);
shared::Result<TranscriptionDraft> transcribe_temporary_audio(const TemporaryAudioFile& audio,
                                                              TemporaryAudioFileManager& store,
                                                              Transcriber& transcriber);
shared::Result<TranscriptionDraft> retry_transcription(const RecordingSessionId& session_id,
                                                       TemporaryAudioFileManager& store, Transcriber& transcriber);
shared::Result<void> cancel_recording(const RecordingSessionId& session_id, RecordingSessionManager& recorder,
                                      TemporaryAudioFileManager& store);

}  // namespace qv::capture
