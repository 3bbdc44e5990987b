#pragma once

// Recording sessions as ffmpeg children capturing the default PulseAudio input
// into "{session id}.wav" (one channel, 16000 Hz) in a private live directory.
// Each running child has a drainer thread that reads its outputs for as long
// as it runs (so it never blocks on a full pipe) and reaps it when it ends;
// when the program exits the drainer stops it as a stop would.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "capture/domain/recording_session_manager.hpp"
#include "shared/infrastructure/child_process.hpp"

namespace qv::capture {

// How long a stop or cancel waits for ffmpeg after "q\n" before it is
// terminated, and then before it is killed.
struct RecordingStopBounds {
  std::chrono::milliseconds after_quit = std::chrono::seconds(10);
  std::chrono::milliseconds after_terminate = std::chrono::seconds(2);
  // How long a start watches ffmpeg for an early end (it cannot open the input or the file).
  std::chrono::milliseconds start_grace = std::chrono::milliseconds(150);
};

class RecordingChild;

// A take stops at this size, the largest the page sends for transcription.
inline constexpr std::uint64_t kRecordingByteLimit = 24'500'000;
// One recording runs at a time; a second start is refused with this.
inline constexpr std::string_view kRecordingAlreadyActiveMessage = "a recording is already in progress";

struct ActiveRecording {
  std::shared_ptr<RecordingChild> child;
  std::filesystem::path output_path;
};

// What a finished child left: its exit in the platform's wording and its standard error.
struct FinishedRecordingProcess {
  std::string status;
  std::string standard_error;
};

class FfmpegRecordingSessionManager final : public RecordingSessionManager {
 public:
  explicit FfmpegRecordingSessionManager(std::filesystem::path live_dir, RecordingStopBounds bounds = {})
      : live_dir_(std::move(live_dir)), bounds_(bounds) {}

  // The per-user private directory "audio-live".
  static std::filesystem::path default_live_dir();
  // The arguments after the program, the output path last.
  static std::vector<std::string> ffmpeg_arguments(const std::filesystem::path& output_path);

  shared::Result<RecordingSessionId> start_recording() override;
  shared::Result<void> cancel_recording(const RecordingSessionId& session_id) override;
  shared::Result<RecordedAudio> stop_recording(const RecordingSessionId& session_id) override;
  shared::Result<void> release_recorded_file(const RecordedAudio& audio) override;

  // Ends every recording of the program as a cancel would (their files go),
  // for when the page that started them is gone; gives how many it ended.
  std::size_t end_all_recordings();

  static shared::Result<ActiveRecording> take_active_recording(const RecordingSessionId& session_id);
  shared::Result<FinishedRecordingProcess> finish_recording_process(RecordingChild& child) const;

  // Ends the recorders an earlier run left writing into the live directory,
  // each known by the pid kept beside its file and checked to be ffmpeg
  // writing that file before it is signalled; their pid files go. Gives how
  // many were ended.
  static std::size_t end_leftover_recorders(const std::filesystem::path& live_dir);

  // The number of sessions running now, for tests.
  static std::size_t active_count();

 private:
  std::filesystem::path live_dir_;
  RecordingStopBounds bounds_;
};

}  // namespace qv::capture
