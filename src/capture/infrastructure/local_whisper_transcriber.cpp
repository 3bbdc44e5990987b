/*
 * Transcribes a WAV recording by running whisper-cli as a child and reading the JSON file it
 * leaves. Both public transcribe calls end in run, which checks the audio, the model file and the
 * program, in that order, before it creates a scratch directory and a runner. An empty transcript
 * is a success for the runner; run decides from the measured signal whether it deserves one
 * relaxed second decode. The scratch directory holds the answers and any uploaded audio, so it has
 * to outlast the runner.
 */
#include "capture/infrastructure/local_whisper_transcriber.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "capture/domain/pcm_wav.hpp"
#include "capture/domain/recording_error_code.hpp"
#include "capture/infrastructure/private_audio_files.hpp"
#include "shared/domain/diagnostics.hpp"
#include "shared/domain/unicode.hpp"
#include "shared/infrastructure/background_thread.hpp"
#include "shared/infrastructure/child_process.hpp"
#include "shared/infrastructure/executable_resolver.hpp"
#include "shared/infrastructure/file_access.hpp"
#include "shared/infrastructure/strict_json.hpp"

namespace qv::capture {

namespace fs = std::filesystem;

namespace {

// A decode of a long recording on four threads takes minutes, not hours.
constexpr std::chrono::milliseconds kDecodeTimeout = std::chrono::minutes(30);
constexpr std::size_t kWhisperOutputLimit = std::size_t{16} << 20;

// The last lines of a failed run's standard error, enough to say why.
std::string failure_detail(const shared::ChildProcessOutput& output) {
  // A child may write any bytes to standard error, so they are made valid UTF-8 before they enter
  // a message.
  auto text = std::string(shared::trim_white_space(shared::to_valid_utf8_lossy(output.standard_error)));
  // Only the end is kept: of 2500 bytes the first 500 go and "..." takes their place.
  if (text.size() > 2000) text = "..." + text.substr(text.size() - 2000);
  // These causes come before the exit status because a child that we stopped ends with a status
  // that says nothing about why.
  if (output.timed_out) return "whisper-cli did not finish in time and was stopped";
  if (output.output_limit_exceeded) return "whisper-cli wrote too much output and was stopped";
  if (output.stopped) return "the program is exiting";
  const auto status =
      output.exit_code ? fmt::format("exit status {}", *output.exit_code) : std::string("killed by a signal");
  // With an exit code of 3 this gives "exit status 3", followed by a colon and the text if there
  // is any.
  return text.empty() ? status : fmt::format("{}: {}", status, text);
}

// Opens the model as the library would, to tell an unusable file from a failed run.
shared::Result<void> check_model_file(const std::string& model_path) {
  // O_NONBLOCK keeps the open from hanging when the path is a FIFO with no writer; the
  // regular-file test then refuses it.
  const int fd = ::open(model_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return shared::broken(fmt::format("local whisper model load failed: cannot open '{}': {}", model_path,
                                      shared::system_error_text(errno)));
  }
  struct stat info{};
  // fstat asks about the opened descriptor, not the path, so the file judged is the one read
  // below.
  const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  char probe = 0;
  // Reading one byte tells an empty file (0) from one with content (1). The && skips the read for
  // anything that is not a regular file.
  const bool readable = regular && ::read(fd, &probe, 1) == 1;
  ::close(fd);
  if (!regular) {
    return shared::broken(fmt::format("local whisper model load failed: '{}' is not a regular file", model_path));
  }
  if (!readable) {
    return shared::broken(fmt::format("local whisper model load failed: '{}' is empty", model_path));
  }
  return {};
}

}  // namespace

// The name goes into the log and into the transcript's file name, so each profile needs its own.
std::string_view decode_profile_name(LocalWhisperDecodeProfile profile) {
  return profile == LocalWhisperDecodeProfile::Default ? "default" : "relaxed_no_speech";
}

// An unset or empty variable goes to the PATH search silently; one that is set but unusable is
// reported first, so that a mistyped path shows in the log.
std::optional<fs::path> find_whisper_cli() {
  if (const char* named = std::getenv(kWhisperCliVariable); named != nullptr && *named != '\0') {
    const fs::path program(named);
    if (program.is_absolute() && shared::is_executable_file(program)) return program;
    shared::report("[voice-input] {} is not an absolute path to an executable; looking in PATH", kWhisperCliVariable);
  }
  return shared::find_executable_on_path("whisper-cli", shared::ExecutableSearchEnvironment::from_process());
}

// Counts the processors the calling thread may run on, not those of the machine: pinned to 2 of 16
// it gives 2, free to use all 16 it gives 4. If the mask cannot be read the answer is 4.
int whisper_thread_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 4;
  return std::clamp(CPU_COUNT(&set), 1, 4);
}

std::vector<std::string> WhisperCliDecodeRunner::arguments(LocalWhisperDecodeProfile profile,
                                                           const fs::path& output_base) const {
  std::vector<std::string> arguments = {"-m", model_path_, "-f", audio_file_.string(), "-t",
                                        std::to_string(whisper_thread_count()),
                                        // Greedy sampling with one candidate.
                                        "-bs", "1", "-bo", "1", "-nt", "-np", "-ng",
                                        // No language means whisper.cpp detects it.
                                        "-l", language_.value_or("auto"), "-oj", "-of", output_base.string()};
  if (profile == LocalWhisperDecodeProfile::RelaxedNoSpeech) {
    // whisper.cpp takes a segment for silence only when its no-speech probability is above this
    // threshold. No probability exceeds 1.0, so the retry drops nothing on that ground.
    arguments.insert(arguments.end(), {"-nth", "1.0"});
  }
  return arguments;
}

shared::Result<std::string> WhisperCliDecodeRunner::decode(LocalWhisperDecodeProfile profile) {
  // Each profile writes to its own base name, "transcript-default" or
  // "transcript-relaxed_no_speech", so a retry cannot pick up the answer of the first run.
  const auto output_base = scratch_dir_ / fmt::format("transcript-{}", decode_profile_name(profile));
  shared::ChildProcessCommand command;
  command.program = program_;
  command.arguments = arguments(profile, output_base);
  command.environment = shared::ChildEnvironmentKind::Tool;
  command.timeout = kDecodeTimeout;
  command.output_limit = kWhisperOutputLimit;
  // Lets the end of the program stop a decode that could otherwise go on until kDecodeTimeout.
  command.stop = shared::background_stop_token();
  command.working_directory = scratch_dir_;
  auto output = shared::run_child_process(command);
  if (!output) {
    return shared::broken(fmt::format("local whisper transcription failed: {}", output.error().message));
  }
  // A child killed by a signal has no exit_code, and an empty optional compares unequal to 0, so
  // it counts as a failure too.
  if (output->timed_out || output->output_limit_exceeded || output->stopped || output->exit_code != 0) {
    return shared::broken(fmt::format("local whisper transcription failed: {}", failure_detail(*output)));
  }
  // The suffix is appended here because whisper-cli adds it to the name given with "-of". A run
  // can exit with 0 and still leave no file, hence the separate error below.
  const auto json_path = fs::path(output_base.string() + ".json");
  auto json_text = shared::read_file_bytes(json_path, shared::SymlinkPolicy::Refuse);
  if (!json_text) {
    return shared::broken(fmt::format("local whisper transcription failed: no transcript written: {}",
                                      shared::system_error_text(json_text.error())));
  }
  auto transcript = QV_TRY(read_whisper_cli_json(*json_text));
  shared::report("[voice-input] local whisper decode profile={} segments={} transcript_chars={}",
                 std::string(decode_profile_name(profile)), transcript.segments,
                 static_cast<long long>(shared::count_scalar_values(transcript.text)));
  // The move comes last because the report above still counts the characters of this text.
  return std::move(transcript.text);
}

shared::Result<WhisperCliTranscript> read_whisper_cli_json(std::string_view json_text) {
  auto malformed = [](std::string_view detail) {
    return shared::broken(fmt::format("local whisper transcript malformed: {}", detail));
  };
  if (!shared::is_valid_utf8(json_text)) return malformed("segment text is not valid UTF-8");
  auto parsed = shared::parse_json_strict(json_text);
  if (!parsed) return malformed(parsed.error());
  const auto found = parsed->find("transcription");
  if (!parsed->is_object() || found == parsed->end() || !found->is_array()) {
    return malformed("the answer has no transcription list");
  }
  // The texts are joined without a separator, so the spaces must come from the segments: " Hello"
  // and " world" become "Hello world" once trimmed. An empty list is no error; it gives an empty
  // text and 0 segments.
  std::string joined;
  for (const auto& segment : *found) {
    const auto text = segment.is_object() ? segment.find("text") : segment.end();
    if (!segment.is_object() || text == segment.end() || !text->is_string()) {
      return malformed("a segment has no text");
    }
    joined += text->get_ref<const std::string&>();
  }
  return WhisperCliTranscript{std::string(shared::trim_white_space(joined)), found->size()};
}

LocalWhisperTranscriber::LocalWhisperTranscriber(std::string model_path, std::optional<std::string> language)
    : model_path_(std::move(model_path)), language_(std::move(language)), find_program_(find_whisper_cli) {
  // The transcriber is passed in at each call instead of being captured, since create returns the
  // object by value and a captured pointer could be left behind by a move.
  make_runner_ = [](const fs::path& program, const LocalWhisperTranscriber& transcriber, const fs::path& audio_file,
                    const fs::path& scratch_dir) -> std::unique_ptr<LocalWhisperDecodeRunner> {
    return std::make_unique<WhisperCliDecodeRunner>(program, transcriber.model_path(), transcriber.language(),
                                                    audio_file, scratch_dir);
  };
}

shared::Result<LocalWhisperTranscriber> LocalWhisperTranscriber::create(std::string model_path,
                                                                        std::optional<std::string> language) {
  // Trimming serves the blank test only; the path is stored as it was given.
  if (shared::trim_white_space(model_path).empty()) {
    return shared::broken("local whisper model path is not configured");
  }
  return LocalWhisperTranscriber(std::move(model_path), std::move(language));
}

// The bytes read here feed the format check and the signal measures; whisper-cli opens the file
// itself by its path, so no copy is written.
shared::Result<std::string> LocalWhisperTranscriber::transcribe(const TemporaryAudioFile& audio) {
  auto bytes = read_private_file(audio.path);
  if (!bytes) {
    return shared::broken(
        fmt::format("failed to read temporary audio file: {}", shared::system_error_text(bytes.error())));
  }
  return run(*bytes, fs::path(audio.path));
}

shared::Result<std::string> LocalWhisperTranscriber::transcribe_recorded_audio(std::string_view bytes) {
  return run(bytes, std::nullopt);
}

// The checks that need no child come first, so bad audio or an unusable model fails before
// anything is written or started.
shared::Result<std::string> LocalWhisperTranscriber::run(std::string_view bytes,
                                                         const std::optional<fs::path>& kept_file) {
  const auto data = QV_TRY(locate_pcm_wav_data(bytes));
  QV_TRY(check_model_file(model_path_));
  // Looked up on every run, so a program installed meanwhile is found without a restart.
  const auto program = find_program_();
  if (!program) return shared::broken(std::string(kUnsupportedTranscriber));

  const auto measures = measure_signal(pcm_samples(bytes, data));
  shared::report("[voice-input] local whisper input samples={} duration_sec={:.3f} peak={:.3f} rms={:.3f}",
                 measures.samples, static_cast<double>(measures.duration_sec), static_cast<double>(measures.peak),
                 static_cast<double>(measures.rms));

  // The child's answers, and an uploaded recording, live in a private directory
  // that goes with this run.
  auto scratch = QV_TRY(PrivateScratchDirectory::create(transcription_scratch_parent()));
  fs::path audio_file;
  if (kept_file) {
    audio_file = *kept_file;
  } else {
    audio_file = scratch.path() / "upload.wav";
    if (auto written = write_private_file(audio_file, bytes); !written) {
      return shared::broken(
          fmt::format("failed to write temporary audio file: {}", shared::system_error_text(written.error())));
    }
  }
  // Declared after scratch, so the runner is destroyed before the directory it works in is
  // removed.
  auto runner = make_runner_(*program, *this, audio_file, scratch.path());

  auto transcript = QV_TRY(runner->decode(LocalWhisperDecodeProfile::Default));
  if (!transcript.empty()) return transcript;
  // An empty answer to a weak signal is taken as final, which saves a second decode. Skipped or
  // failed to find words, the retry ends in the same "transcript is empty" error.
  if (!worth_relaxed_retry(measures)) {
    shared::report(
        "[voice-input] local whisper empty transcript retry skipped reason=low_signal peak={:.3f} rms={:.3f}",
        static_cast<double>(measures.peak), static_cast<double>(measures.rms));
    return shared::broken("local whisper transcript is empty");
  }
  shared::report("[voice-input] local whisper empty transcript retry profile={}",
                 std::string(decode_profile_name(LocalWhisperDecodeProfile::RelaxedNoSpeech)));
  transcript = QV_TRY(runner->decode(LocalWhisperDecodeProfile::RelaxedNoSpeech));
  if (transcript.empty()) return shared::broken("local whisper transcript is empty");
  return transcript;
}

}  // namespace qv::capture
