#include <gtest/gtest.h>

#include <filesystem>

#include "capture/infrastructure/ffmpeg_recording_session_manager.hpp"
#include "capture/voice_test_environment.hpp"
#include "support/cli_standin.hpp"

namespace qv::capture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shared::DomainError;

class FfmpegRecording : public ::testing::Test {
 protected:
  test::PrivateRuntimeDirectory runtime_;
  qv::test::CliStandIn ffmpeg_{"ffmpeg"};
  test::ScopedVariable path_{"PATH", test::path_with({ffmpeg_.directory()})};
  FfmpegRecordingSessionManager recorder_{runtime_.live()};
};

TEST_F(FfmpegRecording, StopAsksFfmpegToQuitAndHandsBackItsFile) {
  const auto id = recorder_.start_recording();
  ASSERT_TRUE(id) << id.error().display();
  const auto output = runtime_.live() / (id->as_str() + ".wav");
  EXPECT_EQ(ffmpeg_.args("ffmpeg"),
            (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-f", "pulse", "-i", "default", "-ac", "1",
                                      "-ar", "16000", "-y", output.string()}));
  EXPECT_EQ(FfmpegRecordingSessionManager::active_count(), 1u);
  const auto recorded = recorder_.stop_recording(*id);
  ASSERT_TRUE(recorded) << recorded.error().display();
  EXPECT_EQ(ffmpeg_.recorded("ffmpeg", 1, "stdin"), "q\n");
  EXPECT_EQ(recorded->session_id, id->as_str());
  EXPECT_TRUE(recorded->bytes.starts_with("RIFF"));
  EXPECT_EQ(recorded->bytes.size(), 44u + 3200u);
  EXPECT_EQ(recorded->file_path, output.string());
  EXPECT_EQ(FfmpegRecordingSessionManager::active_count(), 0u);
  EXPECT_EQ(recorder_.stop_recording(*id).error(),
            DomainError::infrastructure("recording session '" + id->as_str() + "' is not active"));
  ASSERT_TRUE(recorder_.release_recorded_file(*recorded));
  EXPECT_FALSE(fs::exists(output));
  EXPECT_TRUE(recorder_.release_recorded_file(*recorded));
}

TEST_F(FfmpegRecording, AFfmpegThatQuitsAtOnceFailsTheStartWithItsError) {
  ffmpeg_.script("ffmpeg.early", "");
  ffmpeg_.script("ffmpeg.exit", "1");
  ffmpeg_.script("ffmpeg.1.stderr", "default: Connection refused\n");
  // The stand-in is a shell script, slower to end than ffmpeg on a busy
  // machine: the start watches it for longer (it ends the wait when the child does).
  FfmpegRecordingSessionManager watchful(runtime_.live(), RecordingStopBounds{.start_grace = 20s});
  const auto refused = watchful.start_recording();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), DomainError::infrastructure("failed to start audio recording: default: Connection refused"));
  const auto silent = watchful.start_recording();
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(),
            DomainError::infrastructure("failed to start audio recording: ffmpeg terminated before recording started"));
  EXPECT_EQ(FfmpegRecordingSessionManager::active_count(), 0u);
  EXPECT_EQ(test::files_in(runtime_.live()), 0u);

  test::ScopedVariable no_ffmpeg("PATH", "/nonexistent-voice-test-dir");
  const auto missing = recorder_.start_recording();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), DomainError::infrastructure("unsupported.audio_recording"));
}

TEST_F(FfmpegRecording, AFfmpegThatIgnoresTheQuitIsTerminatedAndCancelRemovesTheFile) {
  ffmpeg_.script("ffmpeg.1.ignore-quit", "");
  FfmpegRecordingSessionManager impatient(runtime_.live(), RecordingStopBounds{.after_quit = 200ms, .after_terminate = 1s});
  const auto stuck = impatient.start_recording();
  ASSERT_TRUE(stuck);
  const auto stopped = impatient.stop_recording(*stuck);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().message().starts_with("failed to read recorded audio file '")) << stopped.error().message();
  EXPECT_EQ(FfmpegRecordingSessionManager::active_count(), 0u);

  const auto id = recorder_.start_recording();
  ASSERT_TRUE(id);
  ASSERT_TRUE(recorder_.cancel_recording(*id));
  EXPECT_EQ(ffmpeg_.recorded("ffmpeg", 2, "stdin"), "q\n");
  EXPECT_EQ(test::files_in(runtime_.live()), 0u);
  EXPECT_EQ(recorder_.cancel_recording(*id).error(),
            DomainError::infrastructure("recording session '" + id->as_str() + "' is not active"));
}

}  // namespace
}  // namespace qv::capture
