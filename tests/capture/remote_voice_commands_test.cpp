#include <gtest/gtest.h>

#include <mutex>

#include "capture/commands/voice_commands.hpp"
#include "capture/infrastructure/std_temporary_audio_file_manager.hpp"
#include "capture/voice_test_environment.hpp"
#include "capture/wav_fixture.hpp"
#include "support/loopback_http_server.hpp"
#include "support/settings/in_memory_settings_secret_store.hpp"

namespace qv::capture {
namespace {

namespace fs = std::filesystem;

// The voice commands with remote transcription against a loopback service,
// with the keychain in memory.
class RemoteVoiceCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.server().Post("/v1/audio/transcriptions", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      last_ = request;
      response.status = status_;
      response.set_content(body_, "application/json");
    });
    server_.start();
  }

  VoiceTranscriptionContext context() const {
    return VoiceTranscriptionContext{home_, workspace_, settings_, secrets_, server_.base_url()};
  }
  void answer(int status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
  }
  httplib::Request last() {
    std::lock_guard lock(mutex_);
    return last_;
  }

  test::PrivateRuntimeDirectory runtime_;
  qv::test::TempDir dir_;
  workspace::QuorvellinHomeLayout home_ = *workspace::QuorvellinHomeLayout::create(dir_.path());
  workspace::WorkspaceLayout workspace_ = *workspace::WorkspaceLayout::create(dir_ / "workspace");
  settings::SettingsRuntimeState settings_{settings::PersistedSettingsConfig::default_for((dir_ / "workspace").string())};
  settings::InMemorySettingsSecretStore secrets_;
  qv::test::LoopbackHttpServer server_;
  std::mutex mutex_;
  int status_ = 200;
  std::string body_ = R"({"text":"remote words"})";
  httplib::Request last_;
};

TEST_F(RemoteVoiceCommands, KeyStatusAndNamesReachTheService) {
  const TranscribeRecordedAudioRequestDto upload{"OggS....", "  ", "audio/ogg;codecs=opus"};
  EXPECT_EQ(transcribe_recorded_audio(upload, context()).error(), "auth.whisper.missing_credentials");
  ASSERT_TRUE(secrets_.save(settings::SettingsSecretKey::WhisperApiKey, "sk-voice"));
  answer(401, R"({"error":{"message":"Incorrect API key provided"}})");
  EXPECT_EQ(transcribe_recorded_audio(upload, context()).error(), "auth.whisper.failed");
  answer(500, "");
  EXPECT_EQ(transcribe_recorded_audio(upload, context()).error(), "api.whisper.failed");
  answer(200, R"({"text":""})");
  EXPECT_EQ(transcribe_recorded_audio(upload, context()).error(), "malformed.whisper.response");
  answer(200, R"({"text":" remote words"})");
  EXPECT_EQ(transcribe_recorded_audio(upload, context()).value(), " remote words");
  const auto sent = last();
  EXPECT_EQ(sent.get_header_value("Authorization"), "Bearer sk-voice");
  EXPECT_EQ(sent.get_file_value("file").filename, "recorded-audio.ogg");
  EXPECT_EQ(sent.get_file_value("file").content_type, "audio/ogg;codecs=opus");
  EXPECT_EQ(sent.get_file_value("file").content, "OggS....");
}

TEST_F(RemoteVoiceCommands, KeptAudioIsSentAsWavAndDeletedOnlyAfterSuccess) {
  StdTemporaryAudioFileManager store(runtime_.store());
  const auto id = *RecordingSessionId::try_from_string("0f8fad5b-d9cb-469f-a165-70867728950e");
  ASSERT_TRUE(store.persist(id, test::tone_wav(8000, 160)));
  // No key: the audio stays for a later stop.
  EXPECT_EQ(stop_recording(id.as_str(), context()).error(), "auth.whisper.missing_credentials");
  EXPECT_EQ(test::files_in(runtime_.store()), 1u);
  ASSERT_TRUE(secrets_.save(settings::SettingsSecretKey::WhisperApiKey, "sk-voice"));
  answer(502, "");
  EXPECT_EQ(stop_recording(id.as_str(), context()).error(), "api.whisper.failed");
  EXPECT_EQ(test::files_in(runtime_.store()), 1u);
  answer(200, R"({"text":"kept words"})");
  EXPECT_EQ(stop_recording(id.as_str(), context()).value(), "kept words");
  EXPECT_EQ(last().get_file_value("file").filename, id.as_str() + ".wav");
  EXPECT_EQ(last().get_file_value("file").content_type, "audio/wav");
  EXPECT_EQ(test::files_in(runtime_.store()), 0u);

  // An empty kept file is refused and stays.
  ASSERT_TRUE(store.persist(id, ""));
  EXPECT_EQ(stop_recording(id.as_str(), context()).error(), "infrastructure.temporary_audio");
  EXPECT_EQ(test::files_in(runtime_.store()), 1u);
}

}  // namespace
}  // namespace qv::capture
