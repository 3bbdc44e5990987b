#pragma once

// Local transcription with whisper.cpp. The library is not packaged here, so a
// decode runs its command-line program (whisper-cli) once, as a child, on the
// checked WAV file; our pipeline around it (format check, model check, signal
// measures, the one relaxed retry of an empty transcript) stays ours.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/domain/temporary_audio_file.hpp"
#include "shared/domain/result.hpp"

namespace qv::capture {

enum class LocalWhisperDecodeProfile { Default, RelaxedNoSpeech };
// "default" or "relaxed_no_speech".
std::string_view decode_profile_name(LocalWhisperDecodeProfile profile);

class LocalWhisperDecodeRunner {
 public:
  virtual ~LocalWhisperDecodeRunner() = default;
  // The trimmed transcript of one run, possibly empty.
  virtual shared::Result<std::string> decode(LocalWhisperDecodeProfile profile) = 0;
};

// The environment variable that names the program, as an absolute path; else
// "whisper-cli" is looked for in PATH.
inline constexpr const char* kWhisperCliVariable = "QUORVELLIN_WHISPER_CLI";
std::optional<std::filesystem::path> find_whisper_cli();

// The number of processors we may use, 1 to 4.
int whisper_thread_count();

// Runs whisper-cli once per decode on one WAV file, writing its JSON answer
// into a private scratch directory.
class WhisperCliDecodeRunner final : public LocalWhisperDecodeRunner {
 public:
  WhisperCliDecodeRunner(std::filesystem::path program, std::string model_path, std::optional<std::string> language,
                         std::filesystem::path audio_file, std::filesystem::path scratch_dir)
      : program_(std::move(program)),
        model_path_(std::move(model_path)),
        language_(std::move(language)),
        audio_file_(std::move(audio_file)),
        scratch_dir_(std::move(scratch_dir)) {}

  // The arguments of one run, the JSON answer written to output_base + ".json".
  std::vector<std::string> arguments(LocalWhisperDecodeProfile profile, const std::filesystem::path& output_base) const;
  shared::Result<std::string> decode(LocalWhisperDecodeProfile profile) override;

 private:
  std::filesystem::path program_;
  std::string model_path_;
  std::optional<std::string> language_;
  std::filesystem::path audio_file_;
  std::filesystem::path scratch_dir_;
};

// The joined, trimmed segment texts of whisper-cli's JSON answer, or
// "local whisper transcript malformed: {}".
struct WhisperCliTranscript {
  std::string text;
  std::size_t segments = 0;
};
shared::Result<WhisperCliTranscript> read_whisper_cli_json(std::string_view json_text);

class LocalWhisperTranscriber final : public Transcriber {
 public:
  // Makes the runner of one transcription: the program, the WAV file it reads
  // and a private directory for its answers.
  using RunnerFactory = std::function<std::unique_ptr<LocalWhisperDecodeRunner>(
      const std::filesystem::path& program, const LocalWhisperTranscriber& transcriber,
      const std::filesystem::path& audio_file, const std::filesystem::path& scratch_dir)>;

  // "local whisper model path is not configured" for a blank path.
  static shared::Result<LocalWhisperTranscriber> create(std::string model_path, std::optional<std::string> language);

  shared::Result<std::string> transcribe(const TemporaryAudioFile& audio) override;
  // Uploaded bytes: written to a private 0600 file for the run and removed after it.
  shared::Result<std::string> transcribe_recorded_audio(std::string_view bytes);

  const std::string& model_path() const noexcept { return model_path_; }
  const std::optional<std::string>& language() const noexcept { return language_; }

  // For tests: the program lookup and the runner.
  void set_program_finder(std::function<std::optional<std::filesystem::path>()> finder) {
    find_program_ = std::move(finder);
  }
  void set_runner_factory(RunnerFactory factory) { make_runner_ = std::move(factory); }

 private:
  LocalWhisperTranscriber(std::string model_path, std::optional<std::string> language);
  // The whole pipeline; kept_file is the WAV already on disk, if any.
  shared::Result<std::string> run(std::string_view bytes, const std::optional<std::filesystem::path>& kept_file);

  std::string model_path_;
  std::optional<std::string> language_;
  std::function<std::optional<std::filesystem::path>()> find_program_;
  RunnerFactory make_runner_;
};

}  // namespace qv::capture
