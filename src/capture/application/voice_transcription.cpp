/*
 * Moves a recording's audio from the recorder into the temporary store and from there to the
 * transcriber. The store is asked first in stop, retry and cancel, so audio already kept decides
 * what they do. Audio leaves the store on a successful transcription or a cancel, while a failed
 * transcription marks it for another try.
 */
#include "capture/application/voice_transcription.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "shared/domain/diagnostics.hpp"

namespace qv::capture {

shared::Result<TemporaryAudioFile> stop_recording_to_temporary_audio(const RecordingSessionId& session_id,
                                                                     RecordingSessionManager& recorder,
                                                                     TemporaryAudioFileManager& store) {
  // A repeated stop gets the kept audio back without asking the recorder again.
  if (auto kept = QV_TRY(store.load(session_id))) return std::move(*kept);
  const auto recorded = QV_TRY(recorder.stop_recording(session_id));
  auto recorded_id = QV_TRY(RecordingSessionId::try_from_string(recorded.session_id));
  // Persisting must come before the release below, or a failed persist would lose the only copy. A
  // failed release is just reported, since the audio is already in the store.
  auto persisted = QV_TRY(store.persist(recorded_id, recorded.bytes));
  // The recording is kept in the store now; the recorder's copy goes.
  if (auto released = recorder.release_recorded_file(recorded); !released) {
    shared::report("[voice-input] failed to remove live recording session={} raw_error={}",
                   recording_session_preview(recorded.session_id), released.error().display());
  }
  return persisted;
}

shared::Result<TranscriptionDraft> transcribe_temporary_audio(const TemporaryAudioFile& audio,
                                                              TemporaryAudioFileManager& store,
                                                              Transcriber& transcriber) {
  auto transcript = transcriber.transcribe(audio);
  if (!transcript) {
    // If the marking fails, that error is returned instead of the transcriber's.
    QV_TRY(store.mark_retryable(audio));
    return std::unexpected(std::move(transcript).error());
  }
  QV_TRY(store.delete_file(audio));
  // `audio_path` is the path of the file that was just deleted, so it cannot be used to read the
  // audio.
  return TranscriptionDraft{audio.session_id.as_str(), std::move(*transcript), audio.path};
}

shared::Result<TranscriptionDraft> retry_transcription(const RecordingSessionId& session_id,
                                                       TemporaryAudioFileManager& store, Transcriber& transcriber) {
  // Goes through the same steps as a first transcription, so a retry that fails marks the audio
  // again and can be repeated.
  const auto kept = QV_TRY(store.load(session_id));
  if (!kept) {
    return std::unexpected(shared::DomainError::infrastructure(
        fmt::format("retryable audio file not found for session '{}'", session_id.as_str())));
  }
  return transcribe_temporary_audio(*kept, store, transcriber);
}

shared::Result<void> cancel_recording(const RecordingSessionId& session_id, RecordingSessionManager& recorder,
                                      TemporaryAudioFileManager& store) {
  // Kept audio means the recording was already stopped, so deleting the file is enough and the
  // recorder is not involved.
  if (const auto kept = QV_TRY(store.load(session_id))) return store.delete_file(*kept);
  return recorder.cancel_recording(session_id);
}

}  // namespace qv::capture
