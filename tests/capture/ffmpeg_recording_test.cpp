#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>

#include "capture/infrastructure/ffmpeg_recording_session_manager.hpp"
#include "capture/voice_test_environment.hpp"
#include "shared/infrastructure/background_thread.hpp"
#include "support/cli_standin.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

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
                                      "-ar", "16000", "-fs", "24500000", "-y", output.string()}));
  EXPECT_EQ(FfmpegRecordingSessionManager::active_count(), 1u);
  const auto recorded = recorder_.stop_recording(*id);
  ASSERT_TRUE(recorded) << recorded.error().display();
  EXPECT_EQ(ffmpeg_.recorded("ffmpeg", 1, "stdin"), "q\n");
  EXPECT_EQ(recorded->session_id, id->as_str());
  EXPECT_TRUE(recorded->bytes.starts_with("RIFF"));
  EXPECT_EQ(recorded->bytes.size(), 44u + 3200u);
  EXPECT_EQ(recorded->file_path, output.string());
  EXPECT_EQ(FfmpegRecordingSessionManager::active_count(), 0u);
  // Until the file is released (its copy is kept), a second stop hands back
  // the whole recording again: a stop whose copy failed can be retried.
  const auto again = recorder_.stop_recording(*id);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->bytes, recorded->bytes);
  ASSERT_TRUE(recorder_.release_recorded_file(*recorded));
  EXPECT_FALSE(fs::exists(output));
  EXPECT_TRUE(recorder_.release_recorded_file(*recorded));
  EXPECT_EQ(recorder_.stop_recording(*id).error(),
            DomainError::infrastructure("recording session '" + id->as_str() + "' is not active"));
  EXPECT_EQ(test::files_in(runtime_.live()), 0u) << "the recorder's pid file goes when it ends";
}

TEST_F(FfmpegRecording, OneRecordingRunsAtATime) {
  const auto first = recorder_.start_recording();
  ASSERT_TRUE(first) << first.error().display();
  const auto second = recorder_.start_recording();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), DomainError::validation("a recording is already in progress"));
  EXPECT_EQ(FfmpegRecordingSessionManager::active_count(), 1u);
  EXPECT_EQ(ffmpeg_.calls("ffmpeg"), 1);
  ASSERT_TRUE(recorder_.cancel_recording(*first));
  const auto next = recorder_.start_recording();
  ASSERT_TRUE(next) << next.error().display();
  ASSERT_TRUE(recorder_.cancel_recording(*next));
}

// The recorder ended by itself (the size limit, a kill) while the page that
// started it lost its id: the next start takes its place. A page that loads
// anew ends the recordings still running, and their files go.
TEST_F(FfmpegRecording, AnEndedRecorderGivesWayAndAPageLoadEndsTheRecordings) {
  const auto lost = recorder_.start_recording();
  ASSERT_TRUE(lost) << lost.error().display();
  const auto pid_file = runtime_.live() / (lost->as_str() + ".pid");
  const auto pid = std::stoi(qv::test::read_file(pid_file));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Its drainer reaps it and removes the pid file.
  ASSERT_TRUE(qv::test::wait_until([&] { return !fs::exists(pid_file); }));
  const auto next = recorder_.start_recording();
  ASSERT_TRUE(next) << next.error().display();
  EXPECT_EQ(FfmpegRecordingSessionManager::active_count(), 1u);

  EXPECT_EQ(recorder_.end_all_recordings(), 1u);
  EXPECT_EQ(FfmpegRecordingSessionManager::active_count(), 0u);
  EXPECT_EQ(ffmpeg_.recorded("ffmpeg", 2, "stdin"), "q\n");
  EXPECT_EQ(test::files_in(runtime_.live()), 0u);
  EXPECT_EQ(recorder_.end_all_recordings(), 0u);
  const auto after = recorder_.start_recording();
  ASSERT_TRUE(after) << after.error().display();
  ASSERT_TRUE(recorder_.cancel_recording(*after));
}

// A recorder an earlier run left writing (its pid kept beside its file) is
// ended by the next start; a pid that names another program is never signalled.
TEST_F(FfmpegRecording, AStartEndsRecordersAnEarlierRunLeftAndNoOtherProcess) {
  ffmpeg_.script("ffmpeg.ignore-quit", "");
  ASSERT_TRUE(fs::create_directories(runtime_.live()) || fs::is_directory(runtime_.live()));
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const auto output = runtime_.live() / (id + ".wav");
  const std::string other_id = "1f8fad5b-d9cb-469f-a165-70867728950e";

  shared::ChildProcessCommand leftover;
  leftover.program = ffmpeg_.directory() / "ffmpeg";
  leftover.arguments = FfmpegRecordingSessionManager::ffmpeg_arguments(output);
  leftover.standard_input = std::string();
  auto recorder = shared::start_child_process(leftover);
  ASSERT_TRUE(recorder);
  shared::ChildProcessCommand bystander;
  bystander.program = "/bin/sleep";
  bystander.arguments = {"60"};
  auto other = shared::start_child_process(bystander);
  ASSERT_TRUE(other);
  qv::test::write_file(runtime_.live() / (id + ".pid"), std::to_string(recorder->pid));
  qv::test::write_file(runtime_.live() / (other_id + ".pid"), std::to_string(other->pid));
  qv::test::write_file(runtime_.live() / (other_id + ".wav"), "x");

  EXPECT_EQ(FfmpegRecordingSessionManager::end_leftover_recorders(runtime_.live()), 1u);
  EXPECT_EQ(shared::wait_for_child(recorder->pid).value(), std::nullopt) << "killed by a signal";
  EXPECT_FALSE(fs::exists(runtime_.live() / (id + ".pid")));
  EXPECT_EQ(::kill(other->pid, 0), 0) << "the bystander still runs";
  ::kill(other->pid, SIGKILL);
  (void)shared::wait_for_child(other->pid);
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
  EXPECT_EQ(refused.error(),
            DomainError::infrastructure("failed to start audio recording: default: Connection refused"));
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
  FfmpegRecordingSessionManager impatient(runtime_.live(),
                                          RecordingStopBounds{.after_quit = 200ms, .after_terminate = 1s});
  const auto stuck = impatient.start_recording();
  ASSERT_TRUE(stuck);
  const auto stopped = impatient.stop_recording(*stuck);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().message().starts_with("failed to read recorded audio file '"))
      << stopped.error().message();
  EXPECT_EQ(FfmpegRecordingSessionManager::active_count(), 0u);

  const auto id = recorder_.start_recording();
  ASSERT_TRUE(id);
  ASSERT_TRUE(recorder_.cancel_recording(*id));
  EXPECT_EQ(ffmpeg_.recorded("ffmpeg", 2, "stdin"), "q\n");
  EXPECT_EQ(test::files_in(runtime_.live()), 0u);
  EXPECT_EQ(recorder_.cancel_recording(*id).error(),
            DomainError::infrastructure("recording session '" + id->as_str() + "' is not active"));
}

// When the program exits, a recording still running is asked to stop as a stop
// would, and its drainer reaps it before the exit's wait ends. Run in a child
// process: the exit request is for the whole process.
TEST_F(FfmpegRecording, AtExitARunningRecordingIsStopped) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const auto id = recorder_.start_recording();
        const bool ended = id && shared::stop_background_threads(10s);
        const bool asked = ended && ffmpeg_.recorded("ffmpeg", 1, "stdin") == "q\n";
        const bool written = asked && fs::exists(runtime_.live() / (id->as_str() + ".wav"));
        std::error_code ignored;
        fs::remove_all(ffmpeg_.directory(), ignored);
        fs::remove_all(runtime_.base().parent_path().parent_path(), ignored);
        std::_Exit(written ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qv::capture
