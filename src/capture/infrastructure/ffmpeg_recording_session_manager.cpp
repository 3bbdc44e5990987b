/*
 * Records the default audio input by running ffmpeg as a child process and hands back the finished
 * WAV file's bytes. A process-wide registry holds at most one session, shared by every manager
 * object. Starting launches ffmpeg, gives its output pipes to a detached drainer thread and
 * registers the session once ffmpeg has outlived a grace period. Stopping or cancelling first
 * takes the session out of the registry, then asks ffmpeg to quit and escalates to signals. Only
 * the drainer reaps a child it was given; other threads wait for its drained flag before reading
 * the collected results.
 */
#include "capture/infrastructure/ffmpeg_recording_session_manager.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "capture/infrastructure/private_audio_files.hpp"
#include "shared/domain/clock.hpp"
#include "shared/domain/diagnostics.hpp"
#include "shared/domain/mutex.hpp"
#include "shared/domain/timestamp.hpp"
#include "shared/domain/unicode.hpp"
#include "shared/infrastructure/background_thread.hpp"
#include "shared/infrastructure/executable_resolver.hpp"
#include "shared/infrastructure/file_access.hpp"

namespace qv::capture {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// ffmpeg at -loglevel error writes little; more than this is not a recorder.
constexpr std::size_t kRecorderOutputLimit = std::size_t{4} << 20;
// At process exit the drainer gives ffmpeg less time: the exit waits for it.
constexpr RecordingStopBounds kExitBounds{5s, 1s, 0ms};

// Takes the raw value from waitpid, not an exit code. On Linux a raw 256 gives "exit status: 1"
// and a raw 9 gives "signal: 9".
std::string status_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", WTERMSIG(status));
  return fmt::format("wait status: {}", status);
}

}  // namespace

// One running ffmpeg: its pid and input, and what its drainer collected.
class RecordingChild {
 public:
  // Takes over the write end of ffmpeg's input. The child must not have been reaped yet, and drain
  // must then run once on some thread, or anyone waiting for the end waits for ever.
  RecordingChild(pid_t pid, shared::UniqueFd input, fs::path pid_file)
      : pid_(pid), input_(std::move(input)), pid_file_(std::move(pid_file)) {}

  // Reads the outputs until the child exits, then reaps it. At process exit
  // it stops the child first.
  void drain(shared::UniqueFd output, shared::UniqueFd error, shared::UniqueFd exit_watch) {
    // Standard output is read only so that ffmpeg cannot block on a full pipe; its bytes are never
    // used.
    std::string discarded;
    std::vector<shared::PumpedOutput> outputs{{output.get(), &discarded}, {error.get(), &standard_error_}};
    shared::PumpLimits limits;
    limits.exit_watch = exit_watch.get();
    limits.pid = pid_;
    limits.output_limit = kRecorderOutputLimit;
    limits.stop = shared::background_stop_token();
    // Blocks here for the whole recording in the normal case. It comes back early when the process
    // is shutting down, when the output limit is passed or when pumping fails.
    auto end = shared::pump_child_streams(shared::UniqueFd(), {}, outputs, limits);
    if (end && *end == shared::PumpEnd::Stopped) {
      // A recorder that cannot be asked to quit is signalled below.
      (void)request_quit();
      // The stop request has already fired, so it is cleared; from here on the deadlines bound
      // each round of pumping.
      limits.stop = {};
      // Each step keeps pumping for its bound and signals only if that time ran out. The quit
      // request thus gets its time before SIGTERM, and SIGTERM its time before SIGKILL.
      const auto steps = {std::pair{kExitBounds.after_quit, SIGTERM}, std::pair{kExitBounds.after_terminate, SIGKILL}};
      for (const auto& [bound, signal] : steps) {
        limits.deadline = std::chrono::steady_clock::now() + bound;
        end = shared::pump_child_streams(shared::UniqueFd(), {}, outputs, limits);
        // Any result but a timeout ends the escalation: either the child is done, or pumping
        // failed and the check below kills it.
        if (!end || *end != shared::PumpEnd::TimedOut) break;
        signal_group(signal);
      }
    }
    // Without a working pump nobody empties the pipes, so the child is killed; otherwise the wait
    // below could last for ever.
    if (!end || *end == shared::PumpEnd::OutputLimitExceeded) signal_group(SIGKILL);
    // Waits without reaping, so that no signal can reach a reused pid.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    int status = 0;
    int reaped = -1;
    {
      // The mutex is held across the flag and the reaping. A signal_group call therefore either
      // finishes while the pid still belongs to the child, or sees exited_ and sends nothing.
      const shared::MutexLock lock(mutex_);
      exited_ = true;
      do {
        reaped = ::waitpid(pid_, &status, 0);
      } while (reaped < 0 && errno == EINTR);
      if (reaped == pid_) {
        status_ = status_text(status);
      } else {
        // Even a failed wait goes on to set drained_, so that waiting threads wake up and find the
        // reason here.
        wait_error_ = shared::system_error_text(errno);
      }
      // The pid names nobody now.
      ::unlink(pid_file_.c_str());
      drained_ = true;
      input_.reset();
    }
    // Notifying after the mutex is released is fine, because the drainer thread's own shared
    // pointer keeps this object alive.
    changed_.notify_all();
  }

  // Writes "q\n" once; ffmpeg then ends the recording and closes the file.
  shared::Result<void> request_quit() {
    const shared::MutexLock lock(mutex_);
    // An empty input means that the request was already made or that the child has been reaped.
    // Both count as success, so calling this twice does no harm.
    if (!input_) return {};
    const char quit[] = "q\n";
    std::size_t written = 0;
    // A write may take only one of the two bytes, so the loop goes on from where the last one
    // ended.
    while (written < 2) {
      const auto count = ::write(input_.get(), quit + written, 2 - written);
      if (count < 0) {
        if (errno == EINTR) continue;
        const int error = errno;
        input_.reset();
        return shared::broken(
            fmt::format("failed to stop recording backend process: {}", shared::system_error_text(error)));
      }
      written += static_cast<std::size_t>(count);
    }
    // Closing the input both gives ffmpeg an end of file and marks the request as made.
    input_.reset();
    return {};
  }

  // Sends a signal to the child's process group while the child is not reaped.
  void signal_group(int signal) {
    const shared::MutexLock lock(mutex_);
    if (exited_) return;
    // A negative pid addresses the whole process group, which also reaches an ffmpeg that a
    // wrapper script started. If the group cannot be signalled, the child alone is tried.
    if (::kill(-pid_, signal) != 0) ::kill(pid_, signal);
  }

  // Whether the child has ended and been reaped.
  bool drained() {
    const shared::MutexLock lock(mutex_);
    return drained_;
  }

  // Gives false only when the bound runs out first. With no bound it waits as long as it takes and
  // gives true.
  bool wait_until_drained(std::optional<std::chrono::milliseconds> bound) {
    shared::MutexLock lock(mutex_);
    if (!bound) {
      changed_.wait(lock, [this]() REQUIRES(mutex_) { return drained_; });
      return true;
    }
    return changed_.wait_for(lock, *bound, [this]() REQUIRES(mutex_) { return drained_; });
  }

  // Only once drained.
  const std::string& standard_error() const { return standard_error_; }
  const std::string& status() const { return status_; }
  const std::optional<std::string>& wait_error() const { return wait_error_; }

 private:
  const pid_t pid_;
  shared::Mutex mutex_;
  shared::ConditionVariable changed_;
  // Empty once the quit request was written or failed, or once the child was reaped.
  shared::UniqueFd input_ GUARDED_BY(mutex_);
  const fs::path pid_file_;
  // Set just before reaping and bars further signals, while drained_ is set after it, when the
  // results are ready to read.
  bool exited_ GUARDED_BY(mutex_) = false;
  bool drained_ GUARDED_BY(mutex_) = false;
  // Written before drained_ is set (the error text by the pump, the others under
  // the mutex) and read only after it was seen set, so read without the mutex.
  std::string standard_error_;
  std::string status_;
  std::optional<std::string> wait_error_;
};

namespace {

struct ActiveRecordings {
  shared::Mutex mutex;
  // Keyed by the session id's text. A session is in here from the end of a successful start until
  // it is stopped, cancelled, ended with all others or swept by a later start.
  std::map<std::string, ActiveRecording> sessions GUARDED_BY(mutex);
  // A start is under way: it holds the one place a recording has.
  bool starting GUARDED_BY(mutex) = false;
};

// The registry is created on first use and never destroyed, so threads still running during static
// destruction can use it.
ActiveRecordings& active_recordings() {
  static auto* const registry = new ActiveRecordings();
  return *registry;
}

// ffmpeg's messages may hold bytes that are not UTF-8, such as parts of file names, so they are
// made valid before they go into errors or logs.
std::string trimmed_lossy(std::string_view bytes) {
  return std::string(shared::trim_white_space(shared::to_valid_utf8_lossy(bytes)));
}

}  // namespace

fs::path FfmpegRecordingSessionManager::default_live_dir() {
  return private_audio_base_dir() / "audio-live";
}

// Records one channel at 16000 Hz from the default PulseAudio source. The output path must stay
// the last argument, because is_recorder_of recognises a leftover recorder by it.
std::vector<std::string> FfmpegRecordingSessionManager::ffmpeg_arguments(const fs::path& output_path) {
  // ffmpeg ends the take by itself once the file reaches the limit.
  return {"-hide_banner",
          "-loglevel",
          "error",
          "-f",
          "pulse",
          "-i",
          "default",
          "-ac",
          "1",
          "-ar",
          "16000",
          "-fs",
          std::to_string(kRecordingByteLimit),
          "-y",
          output_path.string()};
}

// Counts registered sessions, including one whose ffmpeg has ended by itself but was not collected
// yet. A start still under way is not counted.
std::size_t FfmpegRecordingSessionManager::active_count() {
  auto& registry = active_recordings();
  const shared::MutexLock lock(registry.mutex);
  return registry.sessions.size();
}

// Blocks for the whole grace period when all goes well, since only a recorder still running after
// it counts as started.
shared::Result<RecordingSessionId> FfmpegRecordingSessionManager::start_recording() {
  auto& registry = active_recordings();
  {
    const shared::MutexLock lock(registry.mutex);
    // A session whose recorder has ended (at the size limit, or killed) holds
    // no place: a page that lost its id would otherwise be refused for ever.
    std::erase_if(registry.sessions, [](auto& entry) {
      // This takes the child's mutex while holding the registry's. RecordingChild never locks the
      // registry, so the two cannot deadlock.
      if (!entry.second.child->drained()) return false;
      std::error_code ignored;
      fs::remove(entry.second.output_path, ignored);
      return true;
    });
    if (registry.starting || !registry.sessions.empty()) {
      return std::unexpected(shared::DomainError::validation(std::string(kRecordingAlreadyActiveMessage)));
    }
    // The flag reserves the place, so the registry mutex need not be held while ffmpeg starts up.
    registry.starting = true;
  }
  // Clears the flag on every way out, including the early returns hidden in QV_TRY.
  struct StartDone {
    ActiveRecordings& registry;
    ~StartDone() {
      const shared::MutexLock lock(registry.mutex);
      registry.starting = false;
    }
  } start_done{registry};
  QV_TRY(ensure_private_directory(live_dir_));
  auto session_id = RecordingSessionId::new_random();
  const auto output_path = live_dir_ / fmt::format("{}.wav", session_id.as_str());

  const auto program = shared::find_executable_on_path("ffmpeg", shared::ExecutableSearchEnvironment::from_process());
  if (!program) return shared::broken("unsupported.audio_recording");
  shared::ChildProcessCommand command;
  command.program = *program;
  command.arguments = ffmpeg_arguments(output_path);
  command.environment = shared::ChildEnvironmentKind::Tool;
  command.standard_input = std::string();
  auto started = shared::start_child_process(command);
  if (!started) {
    // The program may vanish between the lookup and the launch, so this gives the same error as a
    // failed lookup.
    if (started.error().kind == shared::ProcessError::Kind::NotFound) {
      return shared::broken("unsupported.audio_recording");
    }
    return shared::broken(fmt::format("failed to start audio recording backend: {}", started.error().message));
  }
  // Copied out now, because the started process is moved from below.
  const pid_t pid = started->pid;
  // Beside the recording, the recorder's pid: a start after a run that could
  // not stop it ends it (end_leftover_recorders).
  const auto pid_file = live_dir_ / fmt::format("{}.pid", session_id.as_str());
  // Failing to keep the pid does not stop the recording; it only means that end_leftover_recorders
  // cannot find this ffmpeg later.
  if (auto kept = write_private_file(pid_file, std::to_string(pid)); !kept) {
    shared::report("[voice-input] failed to keep the recorder's pid: {}", shared::system_error_text(kept.error()));
  }
  auto child = std::make_shared<RecordingChild>(pid, std::move(started->standard_input), pid_file);
  try {
    // std::function wants a copyable body: the descriptors travel behind a shared pointer.
    auto ends = std::make_shared<shared::StartedChildProcess>(std::move(*started));
    shared::spawn_detached("qv-recording", [child, ends]() {
      child->drain(std::move(ends->standard_output), std::move(ends->standard_error), std::move(ends->exit_watch));
    });
  } catch (const std::system_error& error) {
    // No drainer thread exists in this case, so the child has to be killed and reaped by other
    // means.
    shared::kill_child_process_group(pid);
    shared::reap_child_in_background(pid);
    return shared::broken(fmt::format("failed to inspect recording backend process: {}", error.what()));
  }

  // A child that ends this soon could not open the input or the file.
  if (child->wait_until_drained(bounds_.start_grace)) {
    std::error_code ignored;
    fs::remove(output_path, ignored);
    if (child->wait_error()) {
      return shared::broken(
          fmt::format("recording backend terminated before start finished: {}", *child->wait_error()));
    }
    auto detail = trimmed_lossy(child->standard_error());
    if (detail.empty()) detail = "ffmpeg terminated before recording started";
    return shared::broken(fmt::format("failed to start audio recording: {}", detail));
  }
  // Declared after start_done, this lock is released before that object's destructor locks the
  // same mutex. The session is also registered before the flag is cleared, so a second start
  // cannot slip in between.
  const shared::MutexLock lock(registry.mutex);
  registry.sessions.insert_or_assign(session_id.as_str(), ActiveRecording{std::move(child), output_path});
  return session_id;
}

namespace {

// Gives an empty text when the file cannot be opened, and does not follow a symbolic link in the
// last path component. It reads until the end instead of asking for a size, since files in /proc
// report none, and stops soon after 1 MiB.
std::string read_small_file(const fs::path& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (;;) {
    const auto got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || text.size() > (std::size_t{1} << 20)) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

// The kernel ends each argument with a zero byte. For "ffmpeg\0-y\0" the pieces start at 0 and 7,
// and the next start, 10, equals the size, so no empty argument is added. A process that is gone
// gives an empty list.
std::vector<std::string> command_line_of(pid_t pid) {
  const auto text = read_small_file(fs::path("/proc") / std::to_string(pid) / "cmdline");
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\0', start);
    arguments.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return arguments;
}

// Whether the process is a recorder of ours writing this file: ffmpeg (the
// executable, or the script a shell runs) with the file as its output.
bool is_recorder_of(pid_t pid, const fs::path& program, const fs::path& output) {
  const auto arguments = command_line_of(pid);
  if (arguments.empty() || arguments.back() != output.string()) return false;
  std::error_code error;
  // For a script this link names the shell, not the program, so the first two arguments are
  // compared as well: the interpreter and the script it runs.
  const auto executable = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", error);
  if (!error && fs::equivalent(executable, program, error)) return true;
  for (std::size_t i = 0; i < std::min<std::size_t>(2, arguments.size()); ++i) {
    std::error_code same_error;
    if (fs::equivalent(arguments[i], program, same_error)) return true;
  }
  return false;
}

}  // namespace

// A recorder of the running process would match too, so this must run before any recording is
// started in the directory. It removes every ".pid" file it visits, whether or not a process was
// ended, and leaves the ".wav" files alone.
std::size_t FfmpegRecordingSessionManager::end_leftover_recorders(const fs::path& live_dir) {
  const auto program = shared::find_executable_on_path("ffmpeg", shared::ExecutableSearchEnvironment::from_process());
  std::size_t ended = 0;
  std::error_code error;
  for (fs::directory_iterator it(live_dir, error), end; !error && it != end; it.increment(error)) {
    const auto& pid_file = it->path();
    if (pid_file.extension() != ".pid") continue;
    const auto text = read_small_file(pid_file);
    char* end_of_number = nullptr;
    // The whole text must be one number above 1. To kill, 0 and negative values mean process
    // groups or every process, and 1 is the init process.
    const long pid = std::strtol(text.c_str(), &end_of_number, 10);
    auto output = pid_file;
    output.replace_extension(".wav");
    // Checked before any signal: a reused pid belongs to someone else.
    if (program && pid > 1 && end_of_number != text.c_str() && *end_of_number == '\0' &&
        is_recorder_of(static_cast<pid_t>(pid), *program, output) && ::kill(static_cast<pid_t>(pid), SIGKILL) == 0) {
      ++ended;
    }
    ::unlink(pid_file.c_str());
  }
  return ended;
}

// Finding and removing happen under one lock, so of two concurrent stops or cancels only one gets
// the recording and the other gets the error.
shared::Result<ActiveRecording> FfmpegRecordingSessionManager::take_active_recording(
    const RecordingSessionId& session_id) {
  auto& registry = active_recordings();
  const shared::MutexLock lock(registry.mutex);
  auto found = registry.sessions.find(session_id.as_str());
  if (found == registry.sessions.end()) {
    return shared::broken(fmt::format("recording session '{}' is not active", session_id.as_str()));
  }
  auto recording = std::move(found->second);
  registry.sessions.erase(found);
  return recording;
}

// The caller must have taken the recording out of the registry first. ffmpeg's exit status is
// passed on as text and not judged here, so a non-zero exit is no error.
shared::Result<FinishedRecordingProcess> FfmpegRecordingSessionManager::finish_recording_process(
    RecordingChild& child) const {
  if (auto quit = child.request_quit(); !quit) {
    // It cannot be asked to stop: it is stopped, and its drainer reaps it.
    child.signal_group(SIGTERM);
    if (!child.wait_until_drained(bounds_.after_terminate)) child.signal_group(SIGKILL);
    return std::unexpected(std::move(quit).error());
  }
  if (!child.wait_until_drained(bounds_.after_quit)) {
    shared::report("[voice-input] ffmpeg did not stop within {} ms; terminating it",
                   static_cast<long long>(bounds_.after_quit.count()));
    child.signal_group(SIGTERM);
    if (!child.wait_until_drained(bounds_.after_terminate)) child.signal_group(SIGKILL);
    // Status and error text may be read only once drained, so this wait has no bound; a SIGKILL
    // has been sent by now if SIGTERM did not work.
    child.wait_until_drained(std::nullopt);
  }
  if (child.wait_error()) {
    return shared::broken(fmt::format("failed to finish recording backend process: {}", *child.wait_error()));
  }
  return FinishedRecordingProcess{child.status(), child.standard_error()};
}

shared::Result<RecordedAudio> FfmpegRecordingSessionManager::stop_recording(const RecordingSessionId& session_id) {
  auto active = take_active_recording(session_id);
  if (!active) {
    // A stop whose copy into the store failed left the finished file here: a
    // second stop hands it back whole.
    const auto output_path = live_dir_ / fmt::format("{}.wav", session_id.as_str());
    struct stat info{};
    // lstat does not follow links, so only a regular file counts as a finished recording.
    // Otherwise the caller gets the original "not active" error.
    if (::lstat(output_path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::unexpected(active.error());
    auto bytes = read_private_file(output_path);
    if (!bytes) return std::unexpected(active.error());
    return RecordedAudio{session_id.as_str(), std::move(*bytes), shared::system_clock().now(), output_path.string()};
  }
  auto recording = std::move(*active);
  const auto finished = QV_TRY(finish_recording_process(*recording.child));
  const auto preview = recording_session_preview(session_id.as_str());
  const auto stderr_text = trimmed_lossy(finished.standard_error);
  shared::report("[voice-input] ffmpeg stop completed session={} status={} output_path={} stderr={}", preview,
                 finished.status, recording.output_path.string(),
                 stderr_text.empty() ? "<empty>" : stderr_text.c_str());
  // Read only after ffmpeg has ended, when the file is complete. It stays on disk until
  // release_recorded_file is called, which is what lets a second stop return it.
  auto bytes = read_private_file(recording.output_path);
  if (!bytes) {
    return shared::broken(fmt::format("failed to read recorded audio file '{}': {}{}", recording.output_path.string(),
                                      shared::system_error_text(bytes.error()),
                                      stderr_text.empty() ? "" : fmt::format(" ({})", stderr_text)));
  }
  shared::report("[voice-input] ffmpeg output bytes session={} byte_len={}", preview, bytes->size());
  return RecordedAudio{session_id.as_str(), std::move(*bytes), shared::system_clock().now(),
                       recording.output_path.string()};
}

shared::Result<void> FfmpegRecordingSessionManager::release_recorded_file(const RecordedAudio& audio) {
  // A file that is already gone counts as released, so a repeated call succeeds.
  if (::unlink(audio.file_path.c_str()) != 0 && errno != ENOENT) {
    return shared::broken(fmt::format("failed to delete recorded audio file '{}': {}", audio.file_path,
                                      shared::system_error_text(errno)));
  }
  return {};
}

shared::Result<void> FfmpegRecordingSessionManager::cancel_recording(const RecordingSessionId& session_id) {
  auto recording = QV_TRY(take_active_recording(session_id));
  // ffmpeg has to end before the file is deleted, as it would otherwise go on recording into the
  // unlinked file.
  QV_TRY(finish_recording_process(*recording.child));
  if (::unlink(recording.output_path.c_str()) != 0 && errno != ENOENT) {
    return shared::broken(fmt::format("failed to delete cancelled audio file '{}': {}", recording.output_path.string(),
                                      shared::system_error_text(errno)));
  }
  return {};
}

std::size_t FfmpegRecordingSessionManager::end_all_recordings() {
  std::map<std::string, ActiveRecording> sessions;
  {
    auto& registry = active_recordings();
    const shared::MutexLock lock(registry.mutex);
    // Swapping empties the registry at once, so its mutex is not held during the waits for ffmpeg
    // below.
    sessions.swap(registry.sessions);
  }
  for (auto& [id, recording] : sessions) {
    // A failure is only reported, so the remaining sessions are still ended and their files
    // removed. The returned count includes the failed ones.
    if (auto finished = finish_recording_process(*recording.child); !finished) {
      shared::report("[voice-input] ending recording session={} failed: {}", recording_session_preview(id),
                     finished.error().display());
    }
    std::error_code ignored;
    fs::remove(recording.output_path, ignored);
  }
  return sessions.size();
}

}  // namespace qv::capture
