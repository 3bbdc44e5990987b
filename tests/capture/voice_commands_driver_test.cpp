#include <gtest/gtest.h>

#include <filesystem>

#include "capture/voice_test_environment.hpp"
#include "capture/wav_fixture.hpp"
#include "settings/domain/settings_runtime_state.hpp"
#include "support/cli_standin.hpp"
#include "support/driver/driver_test_fixture.hpp"

namespace qv::capture {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The cast keeps bytes from 0x80 up positive where char is signed: 0xdf becomes 223, not -33.
json bytes_json(const std::string& bytes) {
  json array = json::array();
  for (const char c : bytes) array.push_back(static_cast<unsigned char>(c));
  return array;
}

// The real start-up and dispatcher with the stand-in ffmpeg on PATH, the
// stand-in whisper-cli named by its variable and local transcription chosen.
class VoiceThroughTheDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    qv::test::write_file(model_, "ggml model bytes");
    driver_ = qv::test::started_driver(home_.path());
    use_local_model(model_.string());
  }

  // Loads the current settings, changes two fields and puts the whole back, leaving the rest as it
  // was. nullopt clears the model path.
  void use_local_model(std::optional<std::string> model_path) {
    auto state = driver_->shell().state().try_get<settings::SettingsRuntimeState>();
    ASSERT_TRUE(state);
    auto config = state->load().value();
    config.transcription_provider = settings::SettingsTranscriptionProvider::LocalWhisper;
    config.local_whisper_model_path = std::move(model_path);
    ASSERT_TRUE(state->replace(std::move(config)));
  }

  qv::test::HeadlessDriver::Reply call(const std::string& command, json args = json::object()) {
    return driver_->call(command, std::move(args));
  }
  // Uses EXPECT because a fatal assertion cannot return from a function with a result. On failure
  // the id is empty and the calling test goes on.
  std::string started() {
    const auto reply = call("start_recording");
    EXPECT_TRUE(reply.ok) << reply.error_text();
    return reply.ok ? reply.value.get<std::string>() : std::string();
  }
  std::string failure(const std::string& command, json args = json::object()) {
    const auto reply = call(command, std::move(args));
    EXPECT_FALSE(reply.ok) << command << " answered " << reply.value.dump();
    return reply.error_text();
  }

  test::PrivateRuntimeDirectory runtime_;
  qv::test::CliStandIn ffmpeg_{"ffmpeg"};
  qv::test::CliStandIn whisper_{"whisper-cli"};
  test::ScopedVariable path_{"PATH", test::path_with({ffmpeg_.directory()})};
  test::ScopedVariable whisper_cli_{"QUORVELLIN_WHISPER_CLI", whisper_.executable().string()};
  qv::test::TempDir home_;
  fs::path model_ = home_ / "models" / "ggml-test.bin";
  std::unique_ptr<qv::test::HeadlessDriver> driver_;
};

TEST_F(VoiceThroughTheDriver, ARecordingIsStoppedTranscribedAndLeavesNoAudio) {
  const auto id = started();
  ASSERT_EQ(id.size(), 36u);
  const auto reply = call("stop_recording", {{"sessionId", id}});
  ASSERT_TRUE(reply.ok) << reply.error_text();
  EXPECT_EQ(reply.value, "hello from the stand-in");
  // whisper-cli read the recorder's WAV, with the configured model.
  EXPECT_TRUE(whisper_.recorded("whisper-cli", 1, "input").starts_with("RIFF"));
  // The model path is searched for anywhere in the arguments, so the test does not depend on their
  // order.
  const auto args = whisper_.args("whisper-cli", 1);
  EXPECT_NE(std::find(args.begin(), args.end(), model_.string()), args.end());
  // The recorder's file, the kept copy and the scratch directory must all be gone after a success.
  EXPECT_EQ(test::files_in(runtime_.live()), 0u);
  EXPECT_EQ(test::files_in(runtime_.store()), 0u);
  EXPECT_EQ(test::files_in(runtime_.base() / "transcription"), 0u);
}

TEST_F(VoiceThroughTheDriver, AFailedTranscriptionIsKeptAndRetriedByASecondStop) {
  const auto id = started();
  // The 1 limits the failure to the first call, so the second stop below can succeed.
  whisper_.script("whisper-cli.1.exit", "1");
  EXPECT_EQ(failure("stop_recording", {{"sessionId", id}}), "infrastructure.local_whisper");
  // The audio has moved from the live directory to the store, which is what makes a retry
  // possible.
  EXPECT_EQ(test::files_in(runtime_.store()), 1u);
  EXPECT_EQ(test::files_in(runtime_.live()), 0u);
  // The kept audio is transcribed again; the recorder is not asked twice.
  const auto again = call("stop_recording", {{"sessionId", id}});
  ASSERT_TRUE(again.ok) << again.error_text();
  EXPECT_EQ(again.value, "hello from the stand-in");
  EXPECT_EQ(ffmpeg_.calls("ffmpeg"), 1);
  EXPECT_EQ(test::files_in(runtime_.store()), 0u);
  // The successful retry removed the kept file, so the session is now neither live nor kept and a
  // third stop finds nothing.
  EXPECT_EQ(failure("stop_recording", {{"sessionId", id}}), "infrastructure.recording.unexpected");
}

TEST_F(VoiceThroughTheDriver, CancelEndsALiveRecordingOrDropsKeptAudio) {
  const auto live = started();
  ASSERT_TRUE(call("cancel_recording", {{"sessionId", live}}).ok);
  // ffmpeg is ended by its own quit key on standard input, which lets it finish by itself.
  EXPECT_EQ(ffmpeg_.recorded("ffmpeg", 1, "stdin"), "q\n");
  EXPECT_EQ(test::files_in(runtime_.live()), 0u);
  EXPECT_EQ(failure("cancel_recording", {{"sessionId", live}}), "infrastructure.recording.unexpected");

  const auto kept = started();
  // Cleared while the recording is running: the model path is read at the stop, not at the start,
  // so the stop fails and the audio is kept.
  use_local_model(std::nullopt);
  EXPECT_EQ(failure("stop_recording", {{"sessionId", kept}}), "validation.local_whisper.model_path_missing");
  EXPECT_EQ(test::files_in(runtime_.store()), 1u);
  // Upper case without hyphens names the same session.
  std::string shouted;
  for (const char c : kept) {
    if (c != '-') shouted += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  const auto cancelled = call("cancel_recording", {{"sessionId", shouted}});
  ASSERT_TRUE(cancelled.ok) << cancelled.error_text();
  EXPECT_EQ(cancelled.value, nullptr);
  EXPECT_EQ(test::files_in(runtime_.store()), 0u);
  // One call for each of the two starts; cancelling kept audio does not involve the recorder.
  EXPECT_EQ(ffmpeg_.calls("ffmpeg"), 2);
  EXPECT_EQ(failure("cancel_recording", {{"sessionId", kept}}), "infrastructure.recording.unexpected");

  // Blank and malformed ids get validation codes, unlike a well-formed id that names no session,
  // which gives infrastructure.recording.unexpected.
  for (const auto* command : {"stop_recording", "cancel_recording"}) {
    EXPECT_EQ(failure(command, {{"sessionId", "  "}}), "validation.recording_session_id.empty");
    EXPECT_EQ(failure(command, {{"sessionId", "not-a-session"}}), "validation.recording_session_id.invalid");
  }
}

TEST_F(VoiceThroughTheDriver, MissingToolsModelAndAudioHaveTheirCodes) {
  {
    // The driver started with ffmpeg on PATH, so this code shows the search is made at each start.
    // The old value returns at the end of the block.
    test::ScopedVariable no_ffmpeg("PATH", "/nonexistent-voice-test-dir");
    EXPECT_EQ(failure("start_recording"), "unsupported.audio_recording");
  }
  const auto wav = test::tone_wav(8000, 1600);
  const json upload = {{"input", {{"audioBytes", bytes_json(wav)}, {"fileName", "memo.wav"}}}};
  {
    // This attempt fails before whisper-cli runs, so the next upload is still recorded as call 1.
    test::ScopedVariable no_program("QUORVELLIN_WHISPER_CLI", std::nullopt);
    EXPECT_EQ(failure("transcribe_recorded_audio", upload), "unsupported.transcriber");
  }
  // The same upload, as an array, with the program back.
  const auto answered = call("transcribe_recorded_audio", {{"input", json::array({bytes_json(wav), "", nullptr})}});
  ASSERT_TRUE(answered.ok) << answered.error_text();
  EXPECT_EQ(answered.value, "hello from the stand-in");
  // The upload reaches the program byte for byte, without being converted.
  EXPECT_EQ(whisper_.recorded("whisper-cli", 1, "input"), wav);
  EXPECT_EQ(test::files_in(runtime_.store()), 0u);
  // As the bridge holds a long list of byte values: the bytes themselves.
  const json as_bytes = {
      {"input",
       {{"audioBytes", json::binary(std::vector<std::uint8_t>(wav.begin(), wav.end()))}, {"fileName", "memo.wav"}}}};
  const auto read = call("transcribe_recorded_audio", as_bytes);
  ASSERT_TRUE(read.ok) << read.error_text();
  EXPECT_EQ(whisper_.recorded("whisper-cli", 2, "input"), wav);

  // These bytes are not a WAV file; the format is checked before the program is started, as the
  // final call count confirms.
  EXPECT_EQ(failure("transcribe_recorded_audio",
                    {{"input", {{"audioBytes", bytes_json("\x1a\x45\xdf\xa3 webm")}, {"fileName", "a.webm"}}}}),
            "validation.local_whisper.audio_format");
  // A path that names no file is an infrastructure failure, while a path that is not set at all is
  // a validation one.
  use_local_model((home_ / "models" / "absent.bin").string());
  EXPECT_EQ(failure("transcribe_recorded_audio", upload), "infrastructure.local_whisper");
  use_local_model(std::nullopt);
  EXPECT_EQ(failure("transcribe_recorded_audio", upload), "validation.local_whisper.model_path_missing");
  // No bytes is answered before the settings are looked at.
  EXPECT_EQ(failure("transcribe_recorded_audio", {{"input", {{"audioBytes", json::array()}, {"fileName", ""}}}}),
            "validation.recorded_audio.empty");
  // Just the two good uploads reached the program; each refused one was answered without running
  // it.
  EXPECT_EQ(whisper_.calls("whisper-cli"), 2);
}

TEST_F(VoiceThroughTheDriver, AStartRemovesAudioLeftByAnEarlierRun) {
  const auto kept = started();
  // Without a call number in the name, unlike the retry test. The failed stop leaves one file in
  // the store for the restart to find.
  whisper_.script("whisper-cli.exit", "1");
  EXPECT_EQ(failure("stop_recording", {{"sessionId", kept}}), "infrastructure.local_whisper");
  // Planted by hand to stand for a recording that was interrupted before any stop.
  qv::test::write_file(runtime_.live() / "0f8fad5b-d9cb-469f-a165-70867728950e.wav", "cut off");
  ASSERT_EQ(test::files_in(runtime_.store()), 1u);
  // The first driver has to end before the next begins. Both use the same home and runtime
  // directories, so the second one meets the leftover files.
  driver_.reset();
  auto restarted = qv::test::started_driver(home_.path());
  EXPECT_EQ(test::files_in(runtime_.store()), 0u);
  EXPECT_EQ(test::files_in(runtime_.live()), 0u);
}

}  // namespace
}  // namespace qv::capture
