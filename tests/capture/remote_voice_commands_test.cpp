#include <gtest/gtest.h>

#include "capture/commands/voice_commands.hpp"
#include "capture/fake_transcription_service.hpp"
#include "capture/infrastructure/std_temporary_audio_file_manager.hpp"
#include "capture/voice_test_environment.hpp"
#include "capture/wav_fixture.hpp"
#include "settings/application/local_whisper_models.hpp"
#include "shared/domain/content_hash.hpp"
#include "support/cli_standin.hpp"
#include "support/settings/in_memory_settings_secret_store.hpp"

namespace qv::capture {
namespace {

namespace fs = std::filesystem;

// The voice commands with remote transcription against a loopback service,
// with the keychain in memory.
class RemoteVoiceCommands : public ::testing::Test {
 protected:
  VoiceTranscriptionContext context() const {
    return VoiceTranscriptionContext{home_, workspace_, settings_, secrets_, model_files_, service_.base_url()};
  }
  void answer(int status, std::string body) { service_.answer(status, std::move(body)); }
  httplib::Request last() { return service_.last(); }

  test::PrivateRuntimeDirectory runtime_;
  qv::test::TempDir dir_;
  workspace::QuorvellinHomeLayout home_ = *workspace::QuorvellinHomeLayout::create(dir_.path());
  workspace::WorkspaceLayout workspace_ = *workspace::WorkspaceLayout::create(dir_ / "workspace");
  settings::SettingsRuntimeState settings_{
      settings::PersistedSettingsConfig::default_for((dir_ / "workspace").string())};
  settings::InMemorySettingsSecretStore secrets_;
  settings::VerifiedLocalWhisperModelFiles model_files_;
  test::FakeTranscriptionService service_{200, R"({"text":"remote words"})"};
};

TEST_F(RemoteVoiceCommands, KeyStatusAndNamesReachTheService) {
  const TranscribeRecordedAudioRequestDto upload{"OggS....", "  ", "audio/ogg;codecs=opus"};
  EXPECT_EQ(transcribe_recorded_audio(upload, context()).error(), "auth.whisper.missing_credentials");
  ASSERT_TRUE(secrets_.save(settings::SettingsSecretKey::WhisperApiKey, "sk-voice"));
  answer(401, R"({"error":{"message":"Incorrect API key provided"}})");
  EXPECT_EQ(transcribe_recorded_audio(upload, context()).error(), "auth.whisper.failed");
  answer(500, "");
  EXPECT_EQ(transcribe_recorded_audio(upload, context()).error(), "provider.service_failed");
  answer(404, "");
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
  EXPECT_EQ(stop_recording(id.as_str(), context()).error(), "provider.service_failed");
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

// With local transcription and no model named, a verified downloaded model is
// used and put in the settings in memory only.
TEST_F(RemoteVoiceCommands, ADownloadedModelIsChosenWhenNoneIsNamed) {
  qv::test::CliStandIn whisper("whisper-cli");
  test::ScopedVariable program("QUORVELLIN_WHISPER_CLI", whisper.executable().string());
  auto config = settings_.load().value();
  config.transcription_provider = settings::SettingsTranscriptionProvider::LocalWhisper;
  ASSERT_TRUE(settings_.replace(config));
  const std::string content(4096, 'm');
  const std::string checksum = shared::sha1_hex(content).value();
  const std::array<settings::LocalWhisperModelSpec, 1> catalog{
      settings::LocalWhisperModelSpec{"tiny", "Tiny", "ggml-tiny.bin", "4 KiB", checksum, 4096, true}};
  auto with_catalog = [&] {
    auto chosen = context();
    chosen.model_source = settings::LocalWhisperModelSource("http://127.0.0.1:9", catalog);
    return chosen;
  };
  StdTemporaryAudioFileManager store(runtime_.store());
  const auto id = *RecordingSessionId::try_from_string("0f8fad5b-d9cb-469f-a165-70867728950e");
  ASSERT_TRUE(store.persist(id, test::tone_wav(8000, 160)));
  EXPECT_EQ(stop_recording(id.as_str(), with_catalog()).error(), "validation.local_whisper.model_path_missing");
  EXPECT_EQ(test::files_in(runtime_.store()), 1u);

  const auto model = settings::local_whisper_model_file_path(home_, catalog[0]);
  qv::test::write_file(model, content);
  EXPECT_EQ(stop_recording(id.as_str(), with_catalog()).value(), "hello from the stand-in");
  EXPECT_EQ(settings_.load().value().local_whisper_model_path, model.string());
  EXPECT_FALSE(fs::exists(workspace_.root() / ".system" / "config.yaml"));
  const auto args = whisper.args("whisper-cli", 1);
  EXPECT_NE(std::find(args.begin(), args.end(), model.string()), args.end());
}

}  // namespace
}  // namespace qv::capture
