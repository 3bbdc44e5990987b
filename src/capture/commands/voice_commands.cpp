/*
 * Runs each voice command from its arguments to a transcript or a stable error code. A stop checks
 * the session id, takes that session's lock, turns the recording into a kept file, then loads the
 * settings, builds a remote or local transcriber and transcribes that file. An upload needs
 * neither recorder nor store and goes from its name and MIME type to the same transcriber
 * building. Inner steps hand raw errors upwards, and the command functions log them and answer
 * with the code. Recorder and store objects are built anew in each command; the state this code
 * shares itself is the registry of stop locks.
 */
#include "capture/commands/voice_commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <variant>

#include <fmt/format.h>

#include "capture/application/voice_transcription.hpp"
#include "capture/domain/audio_upload_naming.hpp"
#include "capture/domain/recording_error_code.hpp"
#include "capture/infrastructure/ffmpeg_recording_session_manager.hpp"
#include "capture/infrastructure/local_whisper_transcriber.hpp"
#include "capture/infrastructure/private_audio_files.hpp"
#include "capture/infrastructure/std_temporary_audio_file_manager.hpp"
#include "capture/infrastructure/whisper_transcriber.hpp"
#include "settings/domain/settings_model.hpp"
#include "settings/domain/whisper_transcription_settings.hpp"
#include "shared/domain/diagnostics.hpp"
#include "shared/domain/mutex.hpp"
#include "shared/domain/unicode.hpp"
#include "shared/infrastructure/file_access.hpp"

namespace qv::capture {

namespace fs = std::filesystem;

namespace {

using shared::DomainError;

template <class... Args>
void log_line(fmt::format_string<Args...> format, Args&&... args) {
  const auto line = fmt::format(format, std::forward<Args>(args)...);
  // The finished line goes in as an argument, so braces inside a logged value are not read as
  // format fields again.
  shared::report("[voice-input] {}", line);
}

std::string preview(std::string_view text) {
  return recording_session_preview(text);
}

// Counts Unicode scalar values, not bytes: a transcript of two Japanese characters takes six bytes
// in UTF-8 and is logged as 2. The logs carry this length in place of the text.
std::string scalar_count(std::string_view text) {
  return std::to_string(shared::count_scalar_values(text));
}

std::string extension_for_log(const fs::path& path) {
  const auto extension = path.extension().native();
  // extension() keeps its dot, so "a.wav" gives ".wav" and is logged as "wav", while "a." gives a
  // lone "." and counts as none. Bytes that are not UTF-8 stay out of the log line.
  if (extension.size() <= 1 || !shared::is_valid_utf8(extension)) return "<none>";
  return extension.substr(1);
}

std::string model_file_name_or(const fs::path& path, std::string_view fallback) {
  const auto name = path.filename().native();
  // A path that ends in a slash has an empty file name and takes the fallback as well.
  if (name.empty() || !shared::is_valid_utf8(name)) return std::string(fallback);
  return name;
}

// Stops of one session run one at a time: a second stop waits for the first,
// then finds its kept file (or its failure), and never reads a recording
// ffmpeg is still finishing.
class SessionStopLock {
 public:
  explicit SessionStopLock(std::string session_id) : session_id_(std::move(session_id)) {
    auto& registry = locks();
    std::shared_ptr<shared::Mutex> entry;
    {
      // The registry mutex covers just the lookup and the count. Waiting for the session's own
      // mutex happens after this block, since a long stop would otherwise hold up the stops of
      // other sessions too.
      const shared::MutexLock guard(registry.mutex);
      auto& slot = registry.sessions[session_id_];
      if (!slot.lock) slot.lock = std::make_shared<shared::Mutex>();
      // Counted before the wait, so waiting stops keep the slot alive. If only the running stop
      // counted, its end would erase the slot, and a third stop would make a new mutex and run
      // beside the second.
      ++slot.holders;
      entry = slot.lock;
    }
    lock_ = std::unique_lock(*entry);
    // Keeps the mutex alive for as long as lock_ refers to it, whatever happens to the slot in the
    // map.
    entry_ = std::move(entry);
  }
  SessionStopLock(const SessionStopLock&) = delete;
  SessionStopLock& operator=(const SessionStopLock&) = delete;
  ~SessionStopLock() {
    // Lets a waiting stop go on before the registry is touched. This holder is still counted here,
    // so the slot cannot vanish in between. With one stop running and one waiting, holders goes
    // from 2 to 1 and the slot stays; the second one's end makes it 0 and erases it.
    lock_.unlock();
    auto& registry = locks();
    const shared::MutexLock guard(registry.mutex);
    auto found = registry.sessions.find(session_id_);
    if (found != registry.sessions.end() && --found->second.holders == 0) registry.sessions.erase(found);
  }

 private:
  struct Slot {
    // Guards no data: held by a SessionStopLock for its lifetime.
    std::shared_ptr<shared::Mutex> lock;
    std::size_t holders = 0;
  };
  struct Registry {
    shared::Mutex mutex;
    std::map<std::string, Slot> sessions GUARDED_BY(mutex);
  };
  static Registry& locks() {
    // Never deleted, so a lock released while the program exits still finds the registry and does
    // not depend on the order in which statics are destroyed.
    static auto* const registry = new Registry();
    return *registry;
  }

  std::string session_id_;
  std::shared_ptr<shared::Mutex> entry_;
  std::unique_lock<shared::Mutex> lock_;
};

using RecordedAudioTranscriber = std::variant<WhisperTranscriber, LocalWhisperTranscriber>;

// Loads the settings itself instead of taking the copy build_transcriber has: that copy picks the
// provider, this one supplies the key and language.
shared::Result<WhisperTranscriber> load_whisper_transcriber_client(const VoiceTranscriptionContext& context) {
  const auto config = QV_TRY(context.settings.load());
  const auto whisper = QV_TRY(settings::load_whisper_transcription_settings(config, context.secrets));
  auto language = whisper_language_for_setting(whisper.language);
  // Has to come before create, which is handed the language by move. The key itself is not
  // written, only that the whisper settings loaded.
  log_line("load_whisper_transcriber config_language={} api_key_configured=true request_language={}",
           settings::variant_name(whisper.language), language.value_or("auto"));
  auto transcriber =
      QV_TRY(WhisperTranscriber::create(whisper.api_key, std::move(language), context.whisper_api_base_url));
  log_line("load_whisper_transcriber succeeded");
  return transcriber;
}

// The provider setting alone decides. Local whisper without a model path is an error and does not
// fall back to the remote service, so audio meant to stay local is not uploaded.
shared::Result<RecordedAudioTranscriber> build_transcriber(const settings::PersistedSettingsConfig& config,
                                                           const VoiceTranscriptionContext& context) {
  if (config.transcription_provider == settings::SettingsTranscriptionProvider::LocalWhisper) {
    if (!config.local_whisper_model_path) {
      return std::unexpected(DomainError::infrastructure("local whisper model path is not configured"));
    }
    return RecordedAudioTranscriber(QV_TRY(LocalWhisperTranscriber::create(
        *config.local_whisper_model_path, whisper_language_for_setting(config.whisper_language))));
  }
  return RecordedAudioTranscriber(QV_TRY(load_whisper_transcriber_client(context)));
}

shared::Result<RecordedAudioTranscriber> load_transcriber(const VoiceTranscriptionContext& context) {
  const auto config = QV_TRY(load_recorded_audio_transcriber_config(context));
  return build_transcriber(config, context);
}

// The reference points into the variant, so the variant must outlive its use and must not be
// assigned to meanwhile.
Transcriber& as_transcriber(RecordedAudioTranscriber& chosen) {
  return std::visit([](auto& transcriber) -> Transcriber& { return transcriber; }, chosen);
}

shared::Result<TemporaryAudioFile> empty_check(TemporaryAudioFile audio) {
  if (audio.byte_len == 0) {
    return std::unexpected(DomainError::infrastructure(fmt::format("temporary audio file '{}' is empty", audio.path)));
  }
  return audio;
}

}  // namespace

VoiceDirectories VoiceDirectories::defaults() {
  // The order must follow the fields of VoiceDirectories: live_dir, store_root, transcription_dir.
  // They share one type, so a swap would go unnoticed by the compiler.
  return {FfmpegRecordingSessionManager::default_live_dir(), StdTemporaryAudioFileManager::default_root_dir(),
          transcription_scratch_parent()};
}

// No value means that no language is requested; the log shows that as "auto".
std::optional<std::string> whisper_language_for_setting(settings::SettingsWhisperLanguage language) {
  switch (language) {
    case settings::SettingsWhisperLanguage::Auto:
      return std::nullopt;
    case settings::SettingsWhisperLanguage::En:
      return "en";
    case settings::SettingsWhisperLanguage::Ja:
      return "ja";
    case settings::SettingsWhisperLanguage::Es:
      return "es";
    case settings::SettingsWhisperLanguage::Zh:
      return "zh";
  }
  // Reached only by a value outside the cases above. The switch has no default label, so compilers
  // can warn when an enumerator is added without a case.
  return std::nullopt;
}

std::string model_file_name_for_log(const fs::path& path) {
  return model_file_name_or(path, "<unknown>");
}

// Serves the log alone: a failure becomes part of the returned text and does not stop the caller.
std::string describe_audio_header(const fs::path& path) {
  // O_NOFOLLOW refuses a symbolic link as the last component, O_NONBLOCK keeps the open from
  // waiting on a pipe without a writer, and O_CLOEXEC keeps the descriptor out of programs started
  // meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fmt::format("open_error={}", shared::system_error_text(errno));
  unsigned char head[16];
  ssize_t count = -1;
  do {
    count = ::read(fd, head, sizeof head);
  } while (count < 0 && errno == EINTR);
  // Saved before close, which may change errno.
  const int read_errno = errno;
  ::close(fd);
  if (count < 0) return fmt::format("read_error={}", shared::system_error_text(read_errno));
  const auto got = static_cast<std::size_t>(count);
  const std::string_view bytes(reinterpret_cast<const char*>(head), got);
  // The length test must come first: substr(8, 4) throws when fewer than 8 bytes were read. Bytes
  // 4 to 7 hold the RIFF size and are not compared.
  const bool riff_wave = got >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WAVE";
  std::string hex;
  for (std::size_t i = 0; i < got; ++i) {
    if (i > 0) hex += ' ';
    hex += fmt::format("{:02X}", head[i]);
  }
  // An empty file is no error here and gives "bytes_read=0 riff_wave=false head_hex=<empty>"; a
  // WAV file's hex begins with "52 49 46 46".
  return fmt::format("bytes_read={} riff_wave={} head_hex={}", got, riff_wave, hex.empty() ? "<empty>" : hex);
}

shared::Result<settings::PersistedSettingsConfig> load_recorded_audio_transcriber_config(
    const VoiceTranscriptionContext& context) {
  const auto& settings = context.settings;
  auto config = QV_TRY(settings.load());
  // Only local whisper without a path goes on to look for a model; any other configuration is
  // returned as loaded.
  if (config.transcription_provider != settings::SettingsTranscriptionProvider::LocalWhisper ||
      config.local_whisper_model_path) {
    return config;
  }
  const auto downloaded =
      context.model_files.verified_downloaded_model_path(context.home, context.workspace, context.model_source);
  // No error yet: the configuration goes back without a path, and build_transcriber then reports
  // that it is missing.
  if (!downloaded) {
    log_line("local whisper auto model path skipped reason=no_downloaded_model");
    return config;
  }
  log_line("local whisper auto model path applying model_file={}", model_file_name_for_log(*downloaded));
  config.local_whisper_model_path = *downloaded;
  // Validated before replace, so a configuration that fails never reaches the shared settings. If
  // either step fails, the caller gets the error and no configuration.
  auto validated = QV_TRY(settings::PersistedSettingsConfig::validate(
      std::move(config), settings::workspace_root_text(context.workspace.root())));
  QV_TRY(settings.replace(validated));
  log_line("local whisper auto model path applied model_file={}", model_file_name_for_log(*downloaded));
  return validated;
}

shared::CommandResult<std::string> start_recording(const VoiceDirectories& directories) {
  // This object is gone when the command returns, while the recording goes on. Stop and cancel
  // build a manager of their own on the same directory and reach the recording by its id.
  FfmpegRecordingSessionManager recorder(directories.live_dir);
  auto started = recorder.start_recording();
  if (!started) {
    const auto code = encode_recording_error(started.error());
    log_line("start_recording failed raw_error={} stable_code={}", started.error().display(), code);
    return std::unexpected(code);
  }
  log_line("start_recording succeeded session={}", preview(started->as_str()));
  return started->as_str();
}

shared::CommandResult<std::string> stop_recording(const std::string& session_id,
                                                  const VoiceTranscriptionContext& context) {
  log_line("stop_recording requested session={}", preview(session_id));
  FfmpegRecordingSessionManager recorder(context.directories.live_dir);
  StdTemporaryAudioFileManager store(context.directories.store_root);
  // Parsed before the lock is taken, so an invalid id never gets a slot in the registry.
  auto id = RecordingSessionId::try_from_string(session_id);
  if (!id) {
    const auto code = encode_recording_error(id.error());
    log_line("stop_recording rejected invalid session raw_error={} stable_code={}", id.error().display(), code);
    return std::unexpected(code);
  }
  const auto short_id = preview(id->as_str());
  // Needs a name: an unnamed temporary would release the lock at the end of this statement. It is
  // held until the function returns, so a second stop also waits for the first one's
  // transcription.
  const SessionStopLock one_stop_at_a_time(id->as_str());

  // The lambda lets each step leave early with its raw error, QV_TRY included, while the code
  // below turns them all into stable codes in one place.
  auto outcome = [&]() -> shared::Result<std::string> {
    log_line("stop_recording begin session={}", short_id);
    log_line("stop_recording_to_temporary_audio begin session={}", short_id);
    auto kept = stop_recording_to_temporary_audio(*id, recorder, store);
    if (!kept) {
      log_line("stop_recording_to_temporary_audio failed session={} raw_error={}", short_id, kept.error().display());
      return std::unexpected(std::move(kept).error());
    }
    log_line("stop_recording_to_temporary_audio succeeded session={} path={} byte_len={} ext={} header={}", short_id,
             kept->path, kept->byte_len, extension_for_log(kept->path), describe_audio_header(kept->path));
    // Only the error matters here. An empty recording ends the stop before any settings are read
    // or a model is prepared.
    QV_TRY(empty_check(*kept));
    // Loaded only after the recording is safely stored, so a settings problem such as a missing
    // model path cannot keep the recorder from being stopped.
    auto transcriber = load_transcriber(context);
    if (!transcriber) {
      log_line("load_transcriber failed session={} raw_error={}", short_id, transcriber.error().display());
      // If marking fails, that error is returned in place of the loader's, which is then found
      // only in the log line above.
      QV_TRY(store.mark_retryable(*kept));
      log_line("marked temporary audio retryable session={}", short_id);
      return std::unexpected(std::move(transcriber).error());
    }
    log_line("transcriber ready session={}", short_id);
    log_line("retry_transcription begin session={}", short_id);
    // Does the first attempt as well as later ones. It gets the session id and the store, not the
    // path, so it works on the file the store keeps for that session.
    auto draft = retry_transcription(*id, store, as_transcriber(*transcriber));
    if (!draft) {
      log_line("retry_transcription failed session={} raw_error={}", short_id, draft.error().display());
      return std::unexpected(std::move(draft).error());
    }
    log_line("retry_transcription succeeded session={} transcript_chars={}", short_id, scalar_count(draft->transcript));
    return std::move(draft->transcript);
  }();

  if (!outcome) {
    const auto code = encode_recording_error(outcome.error());
    log_line("stop_recording failed session={} raw_error={} stable_code={}", short_id, outcome.error().display(), code);
    return std::unexpected(code);
  }
  log_line("stop_recording finished session={} transcript_chars={}", short_id, scalar_count(*outcome));
  return std::move(*outcome);
}

shared::CommandResult<std::string> transcribe_recorded_audio(TranscribeRecordedAudioRequestDto input,
                                                             const VoiceTranscriptionContext& context) {
  // The name is settled first because the MIME fallback reads its extension. A blank name with
  // "audio/mpeg" becomes "recorded-audio.mp3"; with both missing the upload is
  // "recorded-audio.webm" as "audio/webm".
  const auto file_name = upload_file_name(input.file_name, input.mime_type);
  const auto mime_type = upload_mime_type(file_name, input.mime_type);
  log_line("transcribe_recorded_audio requested file_name={} mime_type={} byte_len={}", file_name, mime_type,
           input.audio_bytes.size());
  // Answers with its own code directly, before the settings are loaded or a model is looked up.
  if (input.audio_bytes.empty()) return std::unexpected(std::string(kRecordedAudioEmptyCode));

  // Does the two steps of load_transcriber separately so that the chosen provider and model can be
  // logged between them.
  auto transcriber = [&]() -> shared::Result<RecordedAudioTranscriber> {
    const auto config = QV_TRY(load_recorded_audio_transcriber_config(context));
    const auto& model = config.local_whisper_model_path;
    log_line("recorded_audio transcriber settings provider={} local_model_path_configured={} local_model_file={}",
             settings::variant_name(config.transcription_provider), model.has_value(),
             model ? model_file_name_or(fs::path(*model), "<none>") : std::string("<none>"));
    return build_transcriber(config, context);
  }();
  if (!transcriber) {
    const auto code = encode_recording_error(transcriber.error());
    log_line("transcribe_recorded_audio load_transcriber failed raw_error={} stable_code={}",
             transcriber.error().display(), code);
    return std::unexpected(code);
  }
  // Visits the variant itself instead of using as_transcriber, because the two types take
  // different arguments for uploaded audio.
  auto transcript = std::visit(
      [&](auto& chosen) -> shared::Result<std::string> {
        // decltype(chosen) is a reference type, so without decay_t the comparison would never
        // match.
        if constexpr (std::is_same_v<std::decay_t<decltype(chosen)>, LocalWhisperTranscriber>) {
          return chosen.transcribe_recorded_audio(input.audio_bytes);
        } else {
          // Moves the audio out of the request, so input.audio_bytes must not be read after this
          // visit.
          return chosen.transcribe_recorded_audio(file_name, mime_type, std::move(input.audio_bytes));
        }
      },
      *transcriber);
  if (!transcript) {
    const auto code = encode_recording_error(transcript.error());
    log_line("transcribe_recorded_audio failed file_name={} raw_error={} stable_code={}", file_name,
             transcript.error().display(), code);
    return std::unexpected(code);
  }
  log_line("transcribe_recorded_audio succeeded file_name={} transcript_chars={}", file_name,
           scalar_count(*transcript));
  return std::move(*transcript);
}

shared::CommandResult<void> cancel_recording(const std::string& session_id, const VoiceDirectories& directories) {
  log_line("cancel_recording requested session={}", preview(session_id));
  StdTemporaryAudioFileManager store(directories.store_root);
  FfmpegRecordingSessionManager recorder(directories.live_dir);
  auto id = RecordingSessionId::try_from_string(session_id);
  if (!id) {
    const auto code = encode_recording_error(id.error());
    log_line("cancel_recording rejected invalid session raw_error={} stable_code={}", id.error().display(), code);
    return std::unexpected(code);
  }
  const auto short_id = preview(id->as_str());
  // Calls the overload with recorder and store, which does the cancelling, and not this function
  // again.
  if (auto cancelled = capture::cancel_recording(*id, recorder, store); !cancelled) {
    const auto code = encode_recording_error(cancelled.error());
    log_line("cancel_recording failed session={} raw_error={} stable_code={}", short_id, cancelled.error().display(),
             code);
    return std::unexpected(code);
  }
  log_line("cancel_recording succeeded session={}", short_id);
  return {};
}

// Must run before the first recording of this run, since it empties the live directory without
// asking what is in use.
void remove_leftover_audio(const VoiceDirectories& directories) {
  // Leftovers of an earlier run: each step removes what it can, and what stays is tried again at the next start.
  (void)StdTemporaryAudioFileManager(directories.store_root).cleanup();
  // Recorders are ended before their directory is emptied; one still running could go on writing
  // there.
  if (const auto ended = FfmpegRecordingSessionManager::end_leftover_recorders(directories.live_dir); ended > 0) {
    log_line("ended {} recorder(s) an earlier run left", ended);
  }
  // The same: what cannot be removed now is tried again at the next start.
  (void)remove_files_in_directory(directories.live_dir);
  (void)remove_stale_scratch_directories(directories.transcription_dir);
}

void end_page_recordings(const VoiceDirectories& directories) {
  FfmpegRecordingSessionManager recorder(directories.live_dir);
  if (const auto ended = recorder.end_all_recordings(); ended > 0) {
    log_line("ended {} recording(s) of a page that is gone", ended);
  }
}

}  // namespace qv::capture
