#include <gtest/gtest.h>

#include <sys/stat.h>

#include <deque>
#include <memory>

#include "capture/infrastructure/local_whisper_transcriber.hpp"
#include "capture/voice_test_environment.hpp"
#include "capture/wav_fixture.hpp"
#include "support/cli_standin.hpp"
#include "support/temp_dir.hpp"

namespace qv::capture {
namespace {

namespace fs = std::filesystem;
using shared::DomainError;
using Profile = LocalWhisperDecodeProfile;

// Answers decodes from a script and keeps what it was asked.
struct DecodeScript {
  // Taken from the front, one per decode. A script needs at least as many answers as the passes it
  // expects, because decode() reads the front without checking for an empty queue.
  std::deque<shared::Result<std::string>> answers;
  std::vector<Profile> profiles;
  fs::path audio_file;
  // Stays 0 when the file can't be read by stat, so a later match on 0600 also proves the file
  // existed while decoding ran.
  unsigned audio_mode = 0;
};

// Keeps its observations in the shared script rather than in itself, so they outlive the runner,
// which is handed over as a unique_ptr.
class ScriptedRunner final : public LocalWhisperDecodeRunner {
 public:
  ScriptedRunner(std::shared_ptr<DecodeScript> script, fs::path audio) : script_(std::move(script)) {
    script_->audio_file = std::move(audio);
  }
  shared::Result<std::string> decode(Profile profile) override {
    struct stat info{};
    // The mode is taken during the decode because an uploaded file is gone once the run ends. The
    // mask drops the file type bits, turning 0100600 into 0600.
    if (::stat(script_->audio_file.c_str(), &info) == 0) script_->audio_mode = info.st_mode & 0777;
    script_->profiles.push_back(profile);
    auto answer = std::move(script_->answers.front());
    script_->answers.pop_front();
    return answer;
  }

 private:
  std::shared_ptr<DecodeScript> script_;
};

class LocalTranscription : public ::testing::Test {
 protected:
  void SetUp() override { qv::test::write_file(model_, "ggml model bytes"); }

  // Builds a transcriber that passes the model and program checks but never starts a process. The
  // lambda copies the script pointer, so replacing script_ in a later call leaves an earlier
  // transcriber with its own script.
  LocalWhisperTranscriber scripted(std::vector<shared::Result<std::string>> answers) {
    script_ = std::make_shared<DecodeScript>();
    for (auto& answer : answers) script_->answers.push_back(std::move(answer));
    auto transcriber = *LocalWhisperTranscriber::create(model_.string(), std::nullopt);
    // Only has to be a found program; the scripted runner ignores the path.
    transcriber.set_program_finder([] { return fs::path("/bin/true"); });
    transcriber.set_runner_factory(
        [script = script_](const fs::path&, const LocalWhisperTranscriber&, const fs::path& audio, const fs::path&) {
          return std::make_unique<ScriptedRunner>(script, audio);
        });
    return transcriber;
  }

  test::PrivateRuntimeDirectory runtime_;
  qv::test::TempDir dir_;
  // Must be declared after dir_, since members are initialised in declaration order and this path
  // is built from it.
  fs::path model_ = dir_ / "ggml-tiny.bin";
  std::shared_ptr<DecodeScript> script_;
};

TEST_F(LocalTranscription, ChecksRunInOrderFormatThenModelThenProgram) {
  EXPECT_EQ(LocalWhisperTranscriber::create("   ", "en").error(),
            DomainError::infrastructure("local whisper model path is not configured"));
  // Model and program are both missing here, so the error that comes back shows which check ran
  // first. Each later step repairs one fault to expose the next check.
  auto missing_everything = *LocalWhisperTranscriber::create((dir_ / "absent.bin").string(), std::nullopt);
  missing_everything.set_program_finder([] { return std::nullopt; });
  EXPECT_EQ(missing_everything.transcribe_recorded_audio("\x1a\x45\xdf\xa3 webm").error(),
            DomainError::validation("local whisper audio must be 16kHz mono PCM WAV"));
  const auto wav = test::tone_wav(8000, 1600);
  const auto no_model = missing_everything.transcribe_recorded_audio(wav);
  ASSERT_FALSE(no_model);
  EXPECT_TRUE(no_model.error().message().starts_with("local whisper model load failed: "))
      << no_model.error().message();
  auto no_program = *LocalWhisperTranscriber::create(model_.string(), std::nullopt);
  no_program.set_program_finder([] { return std::nullopt; });
  EXPECT_EQ(no_program.transcribe_recorded_audio(wav).error(), DomainError::infrastructure("unsupported.transcriber"));
}

TEST_F(LocalTranscription, AnEmptyFirstPassIsRetriedRelaxedOnlyWhenTheAudioHoldsSound) {
  const auto loud = test::tone_wav(16000, 1600);
  const auto silent = test::pcm_wav(std::vector<std::int16_t>(1600, 0));
  struct Case {
    const char* name;
    std::string audio;
    std::vector<shared::Result<std::string>> answers;
    std::vector<Profile> profiles;
    shared::Result<std::string> result;
  };
  const auto empty = DomainError::infrastructure("local whisper transcript is empty");
  const auto failed = DomainError::infrastructure("local whisper transcription failed: exit status 1");
  std::vector<Case> cases;
  cases.push_back({"first pass speaks", loud, {std::string("hello")}, {Profile::Default}, std::string("hello")});
  // Holds a single answer because no second decode may happen. The empty text comes back as an
  // error, not as an empty success.
  cases.push_back({"silence is not retried", silent, {std::string()}, {Profile::Default}, std::unexpected(empty)});
  cases.push_back({"sound is retried once",
                   loud,
                   {std::string(), std::string("late words")},
                   {Profile::Default, Profile::RelaxedNoSpeech},
                   std::string("late words")});
  cases.push_back({"both passes empty",
                   loud,
                   {std::string(), std::string()},
                   {Profile::Default, Profile::RelaxedNoSpeech},
                   std::unexpected(empty)});
  cases.push_back(
      {"a failure is not retried", loud, {std::unexpected(failed)}, {Profile::Default}, std::unexpected(failed)});
  cases.push_back({"a failed retry is returned",
                   loud,
                   {std::string(), std::unexpected(failed)},
                   {Profile::Default, Profile::RelaxedNoSpeech},
                   std::unexpected(failed)});
  for (auto& c : cases) {
    // Moves the answers out of the case, which is why the loop variable isn't const. The expected
    // profiles and result stay intact for the checks below.
    auto transcriber = scripted(std::move(c.answers));
    EXPECT_EQ(transcriber.transcribe_recorded_audio(c.audio), c.result) << c.name;
    EXPECT_EQ(script_->profiles, c.profiles) << c.name;
  }
}

TEST_F(LocalTranscription, AnUploadRunsFromAPrivateFileThatGoesAfterTheRun) {
  auto transcriber = scripted({std::string("words")});
  ASSERT_EQ(transcriber.transcribe_recorded_audio(test::tone_wav(8000, 160)).value(), "words");
  EXPECT_EQ(script_->audio_mode, 0600u);
  EXPECT_TRUE(script_->audio_file.string().starts_with(runtime_.base().string())) << script_->audio_file;
  EXPECT_FALSE(fs::exists(script_->audio_file));
  // Counts what is left in the directory, so a leftover other than the audio file would also fail
  // the test.
  EXPECT_EQ(test::files_in(runtime_.base() / "transcription"), 0u);

  // A kept recording is read where it is, and stays there.
  const auto kept_path = dir_ / "0f8fad5b-d9cb-469f-a165-70867728950e.wav";
  qv::test::write_file(kept_path, test::tone_wav(8000, 160));
  auto kept = scripted({std::string("kept words")});
  // The session id is parsed from the file name without its extension, so the name has to be a
  // valid id for the dereference to hold.
  const TemporaryAudioFile audio{*RecordingSessionId::try_from_string(kept_path.stem().string()), kept_path.string(),
                                 0};
  EXPECT_EQ(kept.transcribe(audio).value(), "kept words");
  EXPECT_EQ(script_->audio_file, kept_path);
  EXPECT_TRUE(fs::exists(kept_path));
  fs::remove(kept_path);
  // The only scripted answer was used by the first run, so the missing file must be reported
  // before any decode is asked for.
  EXPECT_TRUE(kept.transcribe(audio).error().message().starts_with("failed to read temporary audio file: "));
}

TEST(WhisperCliAnswers, SegmentsAreJoinedAndTrimmedOrRefused) {
  struct Case {
    const char* json;
    const char* text;  // null for a malformed answer
    std::size_t segments;
  };
  // Segments are joined as they stand and only the ends are trimmed: " Hello" and " world. " give
  // "Hello world.". A blank segment still counts, so "   " yields empty text with one segment. An
  // empty list is valid, while a missing list, a segment without text, a byte that isn't UTF-8 or
  // plain non-JSON is refused.
  const Case cases[] = {
      {R"({"transcription":[{"text":" Hello"},{"text":" world. "}]})", "Hello world.", 2},
      {R"({"transcription":[]})", "", 0},
      {R"({"transcription":[{"text":"   "}]})", "", 1},
      {R"({"result":{"language":"en"}})", nullptr, 0},
      {R"({"transcription":[{"offsets":{}}]})", nullptr, 0},
      {"{\"transcription\":[{\"text\":\"\xff\"}]}", nullptr, 0},
      {"not json", nullptr, 0},
  };
  for (const auto& c : cases) {
    const auto read = read_whisper_cli_json(c.json);
    if (c.text == nullptr) {
      ASSERT_FALSE(read) << c.json;
      EXPECT_TRUE(read.error().message().starts_with("local whisper transcript malformed: ")) << c.json;
    } else {
      ASSERT_TRUE(read) << c.json;
      EXPECT_EQ(read->text, c.text);
      EXPECT_EQ(read->segments, c.segments);
    }
  }
}

TEST(WhisperCliRuns, TheStandInIsRunWithTheProfilesOptionsAndItsFailuresReported) {
  test::PrivateRuntimeDirectory runtime;
  qv::test::CliStandIn whisper("whisper-cli");
  qv::test::TempDir dir;
  qv::test::write_file(dir / "in.wav", "RIFF");
  fs::create_directories(dir / "scratch");
  WhisperCliDecodeRunner runner(whisper.executable(), "/models/ggml-base.bin", std::nullopt, dir / "in.wav",
                                dir / "scratch");
  whisper.script("whisper-cli.json", R"({"transcription":[{"text":" two"},{"text":" parts "}]})");
  ASSERT_EQ(runner.decode(Profile::Default).value(), "two parts");
  auto args = whisper.args("whisper-cli", 1);
  // Captures args by reference, so after args is reassigned for the second run the same lambda
  // reads the new options. An option in last place has no value and also reads as absent.
  auto value_of = [&args](const std::string& option) {
    const auto found = std::find(args.begin(), args.end(), option);
    return found == args.end() || found + 1 == args.end() ? std::string("<absent>") : *(found + 1);
  };
  EXPECT_EQ(value_of("-m"), "/models/ggml-base.bin");
  EXPECT_EQ(value_of("-f"), (dir / "in.wav").string());
  // No language was given to the runner, and that becomes automatic detection.
  EXPECT_EQ(value_of("-l"), "auto");
  EXPECT_EQ(value_of("-bs"), "1");
  EXPECT_EQ(value_of("-nth"), "<absent>");
  const int threads = std::stoi(value_of("-t"));
  EXPECT_GE(threads, 1);
  EXPECT_LE(threads, 4);
  EXPECT_EQ(whisper.recorded("whisper-cli", 1, "input"), "RIFF");

  ASSERT_TRUE(runner.decode(Profile::RelaxedNoSpeech));
  args = whisper.args("whisper-cli", 2);
  EXPECT_EQ(value_of("-nth"), "1.0");

  // The JSON reply scripted earlier isn't replaced, so this also shows that a non-zero exit status
  // wins over it. The newline ending the stderr text doesn't reach the message.
  whisper.script("whisper-cli.exit", "3");
  whisper.script("whisper-cli.stderr", "error: failed to load model\n");
  EXPECT_EQ(
      runner.decode(Profile::Default).error(),
      DomainError::infrastructure("local whisper transcription failed: exit status 3: error: failed to load model"));
}

// The real program on a real model, where both are installed: the variable
// QV_WHISPER_SMOKE_MODEL names the model; whisper-cli comes from
// QUORVELLIN_WHISPER_CLI or PATH.
TEST(WhisperCliRuns, RealProgramSmoke) {
  const char* model = std::getenv("QV_WHISPER_SMOKE_MODEL");
  const auto program = find_whisper_cli();
  // The null test has to come before the file test, which would otherwise build a path from a null
  // pointer.
  if (!program || model == nullptr || !fs::is_regular_file(model)) {
    GTEST_SKIP() << "whisper-cli or a model (QV_WHISPER_SMOKE_MODEL) is not installed";
  }
  test::PrivateRuntimeDirectory runtime;
  auto transcriber = *LocalWhisperTranscriber::create(model, "en");
  // A second of a quiet tone: the run must finish and answer text or "empty".
  const auto result = transcriber.transcribe_recorded_audio(test::tone_wav(200, 16000));
  // What the model hears in a tone isn't predictable, so any text is accepted, but the empty
  // transcript is the one error allowed.
  if (!result) {
    EXPECT_EQ(result.error(), DomainError::infrastructure("local whisper transcript is empty"));
  }
  EXPECT_EQ(test::files_in(runtime.base() / "transcription"), 0u);
}

}  // namespace
}  // namespace qv::capture
