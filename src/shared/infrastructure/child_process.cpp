#include "shared/infrastructure/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "shared/domain/mutex.hpp"
#include "shared/infrastructure/background_thread.hpp"

namespace qv::shared {

namespace {

std::string errno_text(int error_number) {
  return fmt::format("{} (os error {})", std::system_category().message(error_number), error_number);
}

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

ProcessResult<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(process_error_from_errno(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Every kind: who the user is and where home and the temporary files are.
// git and the model tools also reach the network as the user's session does.
constexpr std::string_view kToolVariables[] = {
    "HOME",          "USER",           "LOGNAME",      "TMPDIR",          "LANG",
    "LC_ALL",        "LC_CTYPE",       "LC_MESSAGES",  "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME",
    "XDG_DATA_HOME", "XDG_CACHE_HOME", "PULSE_SERVER", "PULSE_SINK",      "PULSE_SOURCE"};
// Not GIT_DIR, GIT_WORK_TREE, GIT_INDEX_FILE or GIT_CONFIG_*: they would point
// git at another repository or configuration. GIT_CONFIG_NOSYSTEM only turns
// the system file off.
constexpr std::string_view kGitVariables[] = {"HOME",
                                              "USER",
                                              "LOGNAME",
                                              "TMPDIR",
                                              "SSH_AUTH_SOCK",
                                              "SSH_AGENT_PID",
                                              "XDG_CONFIG_HOME",
                                              "XDG_RUNTIME_DIR",
                                              "GIT_CONFIG_NOSYSTEM",
                                              "http_proxy",
                                              "https_proxy",
                                              "HTTP_PROXY",
                                              "HTTPS_PROXY",
                                              "no_proxy",
                                              "NO_PROXY",
                                              "all_proxy",
                                              "ALL_PROXY",
                                              "SSL_CERT_FILE",
                                              "SSL_CERT_DIR"};
// No API key: a tool finds its login in its own files (or the keyring).
constexpr std::string_view kModelToolVariables[] = {"HOME",
                                                    "USER",
                                                    "LOGNAME",
                                                    "TMPDIR",
                                                    "LANG",
                                                    "LC_ALL",
                                                    "LC_CTYPE",
                                                    "SHELL",
                                                    "XDG_CONFIG_HOME",
                                                    "XDG_DATA_HOME",
                                                    "XDG_CACHE_HOME",
                                                    "XDG_STATE_HOME",
                                                    "XDG_RUNTIME_DIR",
                                                    "DBUS_SESSION_BUS_ADDRESS",
                                                    "CLAUDE_CONFIG_DIR",
                                                    "CODEX_HOME",
                                                    "NODE_EXTRA_CA_CERTS",
                                                    "http_proxy",
                                                    "https_proxy",
                                                    "HTTP_PROXY",
                                                    "HTTPS_PROXY",
                                                    "no_proxy",
                                                    "NO_PROXY",
                                                    "all_proxy",
                                                    "ALL_PROXY",
                                                    "SSL_CERT_FILE",
                                                    "SSL_CERT_DIR"};

// A program that fails at once, for git's and ssh's password prompts.
std::string failing_program() {
  for (const char* candidate : {"/bin/false", "/usr/bin/false"}) {
    std::error_code error;
    if (std::filesystem::is_regular_file(candidate, error)) return candidate;
  }
  return "/bin/false";
}

// What git always runs with: nobody is there to answer a prompt, and its
// messages are the ones we read.
std::vector<std::pair<std::string, std::string>> forced_variables(ChildEnvironmentKind kind) {
  if (kind != ChildEnvironmentKind::Git) return {};
  const auto fail = failing_program();
  return {{"LANG", "C"},
          {"LC_ALL", "C"},
          {"GIT_TERMINAL_PROMPT", "0"},
          {"GIT_ASKPASS", fail},
          {"SSH_ASKPASS", fail},
          {"SSH_ASKPASS_REQUIRE", "never"},
          {"GIT_SSH_COMMAND", "ssh -o BatchMode=yes"}};
}

// The allow-listed part of our environment, then PATH, the forced variables
// and the command's own, each name once.
std::vector<std::string> child_environment(const ChildProcessCommand& command) {
  std::vector<std::pair<std::string, std::string>> variables;
  const auto set = [&variables](std::string name, std::string value) {
    for (auto& [existing, old] : variables) {
      if (existing == name) {
        old = std::move(value);
        return;
      }
    }
    variables.emplace_back(std::move(name), std::move(value));
  };
  for (const auto name : child_environment_allow_list(command.environment)) {
    const std::string text(name);
    if (const char* value = std::getenv(text.c_str())) set(text, value);
  }
  if (command.path_variable) {
    set("PATH", *command.path_variable);
  } else if (const char* path = std::getenv("PATH")) {
    set("PATH", path);
  }
  for (auto& [name, value] : forced_variables(command.environment)) set(std::move(name), std::move(value));
  for (const auto& [name, value] : command.environment_overrides) set(name, value);
  std::vector<std::string> entries;
  entries.reserve(variables.size());
  for (auto& [name, value] : variables) entries.push_back(name + "=" + value);
  return entries;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

ChildExitCode exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return std::nullopt;
}

// Writing to a child that stopped reading raises SIGPIPE, which would end the
// whole program; the signal is held back on this thread while it feeds a child
// and a pending one is taken off before the mask is restored.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &previous_);
  }
  ~SigpipeBlock() {
    if (broke_) {
      const timespec zero{0, 0};
      while (sigtimedwait(&pipe_set_, nullptr, &zero) == -1 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  void note_broken_pipe() { broke_ = true; }

 private:
  sigset_t pipe_set_{};
  sigset_t previous_{};
  bool broke_ = false;
};

// What a new child sets up between fork and exec: only async-signal-safe
// calls on values prepared before the fork.
struct ChildSetUp {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int standard_input = -1;  // -1: the null device
  int standard_output = -1;
  int standard_error = -1;
  const char* working_directory = nullptr;
  // The parent-death signal of a keeper; 0 for a child without one.
  int keeper_death_signal = 0;
};

[[noreturn]] void report_and_exit(int report, int error_number) {
  [[maybe_unused]] const auto written = ::write(report, &error_number, sizeof error_number);
  ::_exit(127);
}

// Runs in the forked child. It is killed when the thread that forked it ends,
// and that thread lives as long as the program, so the child ends with the
// program however it ends (a crash or SIGKILL included). It leads a session of
// its own (no controlling terminal to prompt on, one process group, id = its
// pid, to kill with everything it started), starts with no blocked signal and
// SIGPIPE at its default, and reports a failed set-up or exec on `report`.
// Every descriptor closed: a keeper holds none of the program's pipes, so the
// ends of its child's pipes and of the program's other children close as if
// it were not there.
void close_every_descriptor() {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, 0U, ~0U, 0U) == 0) return;
#endif
  const long limit = ::sysconf(_SC_OPEN_MAX);
  for (int fd = 0; fd < (limit > 0 ? limit : 1024); ++fd) ::close(fd);
}

// The keeper ends as its child ended: with its exit code, or by its signal
// (without a core of its own).
[[noreturn]] void end_as(int status) {
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  const int signal = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
  const struct rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  struct sigaction default_action{};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(signal, &default_action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::kill(::getpid(), signal);
  ::_exit(128 + signal);
}

// A parent-death signal reaches only the child, and whatever the child started
// would live on under another parent. A child whose helpers must end with it
// runs under a keeper: a process of ours that leads the child's session and
// group, passes on how the child ended, and kills the whole group when the
// program ends.
//
// The keeper: with every signal held, it starts the program below itself (in
// its session and group) and waits. The child's end is passed on; the
// program's end (the parent-death signal) kills the whole group, the child's
// helpers with it, and the keeper last. Signals sent to the group reach the
// child by themselves; those sent to the keeper alone are not passed on.
[[noreturn]] void keep_child(const ChildSetUp& set_up, int report, const sigset_t& all) {
  const pid_t keeper = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) report_and_exit(report, errno);
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != keeper) ::_exit(127);
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    ::execve(set_up.program, set_up.argv, set_up.envp);
    report_and_exit(report, errno);
  }
  close_every_descriptor();
  for (;;) {
    siginfo_t info{};
    const int signal = ::sigwaitinfo(&all, &info);
    if (signal == set_up.keeper_death_signal) {
      ::kill(0, SIGKILL);
      ::_exit(128 + SIGKILL);
    }
    if (signal != SIGCHLD) continue;
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) end_as(status);
  }
}

[[noreturn]] void become_child(const ChildSetUp& set_up, pid_t parent, int report) {
  const bool keeper = set_up.keeper_death_signal != 0;
  sigset_t all;
  sigfillset(&all);
  // A keeper holds every signal from here on: its parent-death signal is
  // taken, not acted on.
  if (keeper) ::sigprocmask(SIG_SETMASK, &all, nullptr);
  ::prctl(PR_SET_PDEATHSIG, keeper ? set_up.keeper_death_signal : SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  ::setsid();
  if (!keeper) {
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  }
  struct sigaction default_action{};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &default_action, nullptr);
  int input = set_up.standard_input;
  if (input < 0) input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (input < 0) report_and_exit(report, errno);
  // dup2 clears close-on-exec on the copies; every original end closes at exec.
  if (::dup2(input, STDIN_FILENO) < 0 || ::dup2(set_up.standard_output, STDOUT_FILENO) < 0 ||
      ::dup2(set_up.standard_error, STDERR_FILENO) < 0) {
    report_and_exit(report, errno);
  }
  // A directory that cannot be entered fails the start instead of running the program elsewhere.
  if (set_up.working_directory != nullptr && ::chdir(set_up.working_directory) != 0) report_and_exit(report, errno);
  if (keeper) keep_child(set_up, report, all);
  ::execve(set_up.program, set_up.argv, set_up.envp);
  report_and_exit(report, errno);
}

// Forks and execs a child; the pid, or the errno of what failed.
std::expected<pid_t, int> fork_child(const ChildSetUp& set_up) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);
  UniqueFd report_read(report[0]);
  UniqueFd report_write(report[1]);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(errno);
  if (pid == 0) become_child(set_up, parent, report_write.get());
  report_write.reset();
  int child_error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report_read.get(), &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof child_error)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(child_error);
  }
  return pid;
}

// The one thread that forks children. A parent-death signal follows the thread
// that forked, not the process, so children are forked here, on a thread that
// never ends before the program does, rather than on a worker that may.
class Spawner {
 public:
  static Spawner& instance() {
    static const bool registered = [] {
      // A forked copy of the program has no spawner thread: it makes its own.
      ::pthread_atfork(nullptr, nullptr, [] { current_.store(nullptr); });
      return true;
    }();
    (void)registered;
    Spawner* spawner = current_.load();
    if (spawner != nullptr) return *spawner;
    // Never destroyed: the thread may still wait on it while the program exits.
    auto* made = new Spawner();
    if (current_.compare_exchange_strong(spawner, made)) return *made;
    // Another thread made one first; ours (and its idle thread) stays unused.
    return *spawner;
  }

  std::expected<pid_t, int> spawn(const ChildSetUp& set_up) {
    Request request{&set_up};
    MutexLock lock(mutex_);
    queue_.push_back(&request);
    changed_.notify_all();
    changed_.wait(lock, [&request] { return request.done; });
    return request.result;
  }

 private:
  struct Request {
    const ChildSetUp* set_up;
    bool done = false;
    std::expected<pid_t, int> result = std::unexpected(0);
  };

  Spawner() {
    // Signals meant for the program are taken by its other threads.
    sigset_t all;
    sigfillset(&all);
    sigset_t previous;
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    // It serves every spawn until the process ends, so the exit does not wait for it.
    spawn_detached_uncounted("qv-spawner", [this] { run(); });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }

  void run() {
    MutexLock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this]() REQUIRES(mutex_) { return !queue_.empty(); });
      Request* request = queue_.front();
      queue_.pop_front();
      lock.unlock();
      auto result = fork_child(*request->set_up);
      lock.lock();
      request->result = result;
      request->done = true;
      changed_.notify_all();
    }
  }

  static inline std::atomic<Spawner*> current_{nullptr};
  // Also guards the `done` and `result` of every queued request.
  Mutex mutex_;
  ConditionVariable changed_;
  std::deque<Request*> queue_ GUARDED_BY(mutex_);
};

std::expected<pid_t, int> spawn_on_spawner_thread(const ChildSetUp& set_up) {
  return Spawner::instance().spawn(set_up);
}

}  // namespace

ProcessError process_error_from_errno(int error_number) {
  ProcessError::Kind kind = ProcessError::Kind::Other;
  if (error_number == ENOENT) kind = ProcessError::Kind::NotFound;
  if (error_number == E2BIG || error_number == EINVAL) kind = ProcessError::Kind::InvalidInput;
  return ProcessError{kind, errno_text(error_number)};
}

std::span<const std::string_view> child_environment_allow_list(ChildEnvironmentKind kind) {
  switch (kind) {
    case ChildEnvironmentKind::Git:
      return kGitVariables;
    case ChildEnvironmentKind::ModelTool:
      return kModelToolVariables;
    case ChildEnvironmentKind::Tool:
      break;
  }
  return kToolVariables;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void UniqueFd::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

ProcessResult<StartedChildProcess> start_child_process(const ChildProcessCommand& command) {
  std::optional<Pipe> input;
  if (command.standard_input) {
    auto made = make_pipe();
    if (!made) return std::unexpected(made.error());
    input = std::move(*made);
  }
  auto output = make_pipe();
  if (!output) return std::unexpected(output.error());
  auto error = make_pipe();
  if (!error) return std::unexpected(error.error());

  std::vector<std::string> argument_texts;
  argument_texts.push_back(command.program.string());
  argument_texts.insert(argument_texts.end(), command.arguments.begin(), command.arguments.end());
  auto argv = pointers(argument_texts);
  auto environment_texts = child_environment(command);
  auto envp = pointers(environment_texts);

  const ChildSetUp set_up{
      .program = command.program.c_str(),
      .argv = argv.data(),
      .envp = envp.data(),
      .standard_input = input ? input->read_end.get() : -1,
      .standard_output = output->write_end.get(),
      .standard_error = error->write_end.get(),
      .working_directory = command.working_directory ? command.working_directory->c_str() : nullptr,
      // The model tools run commands of their own, which must end with the
      // program too: they run under a keeper.
      .keeper_death_signal = command.environment == ChildEnvironmentKind::ModelTool ? SIGRTMIN + 1 : 0,
  };
  auto spawned = spawn_on_spawner_thread(set_up);
  if (!spawned) return std::unexpected(process_error_from_errno(spawned.error()));
  const pid_t pid = *spawned;

  StartedChildProcess child;
  child.pid = pid;
  // The child is not reaped yet, so the pid still names it.
  const long watch = ::syscall(SYS_pidfd_open, pid, 0);
  if (watch >= 0) child.exit_watch = UniqueFd(static_cast<int>(watch));
  if (input) child.standard_input = std::move(input->write_end);
  child.standard_output = std::move(output->read_end);
  child.standard_error = std::move(error->read_end);
  return child;
}

UniqueFd duplicate_exit_watch(const StartedChildProcess& child) {
  if (!child.exit_watch) return {};
  return UniqueFd(::fcntl(child.exit_watch.get(), F_DUPFD_CLOEXEC, 0));
}

void kill_child_process_group(pid_t pid) {
  if (pid <= 0) return;
  // The group is gone when every member ended; the leader itself may have
  // left it only if it was not the session leader we made.
  if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
}

namespace {

// True once the child exited; it stays unreaped (WNOWAIT).
bool child_has_exited(int exit_watch, pid_t pid) {
  if (exit_watch >= 0) {
    pollfd entry{exit_watch, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0;
  }
  if (pid <= 0) return false;
  siginfo_t info{};
  info.si_pid = 0;
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Reads what is in the pipe now, without waiting for more.
ProcessResult<bool> drain_available(int fd, std::string& text, std::size_t limit) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  char buffer[8192];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count > 0) {
      text.append(buffer, static_cast<std::size_t>(count));
      if (text.size() > limit) return false;
      continue;
    }
    if (count == 0 || errno == EAGAIN) return true;
    if (errno == EINTR) continue;
    return std::unexpected(process_error_from_errno(errno));
  }
}

}  // namespace

ProcessResult<PumpEnd> pump_child_streams(UniqueFd input_fd, std::string_view input, std::vector<PumpedOutput> outputs,
                                          const PumpLimits& limits) {
  SigpipeBlock sigpipe_block;
  if (input_fd) {
    const int flags = ::fcntl(input_fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(input_fd.get(), F_SETFL, flags | O_NONBLOCK);
    if (input.empty()) input_fd.reset();
  }
  const bool watching = limits.exit_watch >= 0 || limits.pid > 0;
  // Without a pidfd the exit is looked for between waits; a stop between them too.
  const bool slices = (watching && limits.exit_watch < 0) || limits.stop.stop_possible();
  std::size_t written = 0;
  char buffer[8192];
  for (;;) {
    if (limits.stop.stop_requested()) return PumpEnd::Stopped;
    std::vector<pollfd> polled;
    if (input_fd) polled.push_back({input_fd.get(), POLLOUT, 0});
    bool reading = false;
    for (const auto& output : outputs) {
      if (output.fd >= 0) {
        polled.push_back({output.fd, POLLIN, 0});
        reading = true;
      }
    }
    if (!reading && !input_fd) return PumpEnd::Ended;
    if (limits.exit_watch >= 0) polled.push_back({limits.exit_watch, POLLIN, 0});
    int wait_ms = -1;
    if (limits.deadline) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*limits.deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return PumpEnd::TimedOut;
      wait_ms = static_cast<int>(std::min<long long>(left.count(), 60'000));
    }
    if (slices) wait_ms = wait_ms < 0 ? 100 : std::min(wait_ms, 100);
    const int ready = ::poll(polled.data(), polled.size(), wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(process_error_from_errno(errno));
    }
    if (watching && child_has_exited(limits.exit_watch, limits.pid)) {
      // Whatever the child wrote is in the pipes now; a descendant that kept
      // a copy of one may write on, but not to us.
      for (auto& output : outputs) {
        if (output.fd < 0) continue;
        const auto drained = drain_available(output.fd, *output.text, limits.output_limit);
        if (!drained) return std::unexpected(drained.error());
        if (!*drained) return PumpEnd::OutputLimitExceeded;
      }
      return PumpEnd::Ended;
    }
    for (const auto& entry : polled) {
      if (entry.revents == 0 || entry.fd == limits.exit_watch) continue;
      if (input_fd && entry.fd == input_fd.get()) {
        const ssize_t count = ::write(input_fd.get(), input.data() + written, input.size() - written);
        if (count > 0) written += static_cast<std::size_t>(count);
        if (count < 0 && errno != EAGAIN && errno != EINTR) {
          // The child closed its input: what it did not read it does not need.
          if (errno == EPIPE) sigpipe_block.note_broken_pipe();
          input_fd.reset();
        } else if (written == input.size()) {
          input_fd.reset();
        }
        continue;
      }
      for (auto& output : outputs) {
        if (output.fd != entry.fd) continue;
        const ssize_t count = ::read(output.fd, buffer, sizeof buffer);
        if (count > 0) {
          output.text->append(buffer, static_cast<std::size_t>(count));
          if (output.text->size() > limits.output_limit) return PumpEnd::OutputLimitExceeded;
        } else if (count == 0 || (errno != EINTR && errno != EAGAIN)) {
          if (count < 0) return std::unexpected(process_error_from_errno(errno));
          output.fd = -1;  // the end of this stream
        }
      }
    }
  }
}

ProcessResult<ChildExitCode> wait_for_child(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return exit_code_of(status);
    if (errno != EINTR) return std::unexpected(process_error_from_errno(errno));
  }
}

void reap_child_in_background(pid_t pid) {
  try {
    // Only the reaping matters here: nobody is left to read the exit status.
    spawn_detached("qv-reap", [pid] { (void)wait_for_child(pid); });
  } catch (const std::system_error&) {
    // No thread to spare: wait here instead, which at worst blocks this caller.
    (void)wait_for_child(pid);
  }
}

ProcessResult<ChildProcessOutput> run_child_process(const ChildProcessCommand& command) {
  const auto started_at = std::chrono::steady_clock::now();
  auto started = start_child_process(command);
  if (!started) return std::unexpected(started.error());
  ChildProcessOutput output;
  PumpLimits limits;
  if (command.timeout) limits.deadline = started_at + *command.timeout;
  limits.exit_watch = started->exit_watch.get();
  limits.pid = started->pid;
  limits.output_limit = command.output_limit;
  limits.stop = command.stop;
  const std::string_view input = command.standard_input ? std::string_view(*command.standard_input) : "";
  auto pumped = pump_child_streams(std::move(started->standard_input), input,
                                   {{started->standard_output.get(), &output.standard_output},
                                    {started->standard_error.get(), &output.standard_error}},
                                   limits);
  if (!pumped || *pumped != PumpEnd::Ended) {
    // A failed read, an expired time, too much output or a stop: the child
    // and all it started are stopped, never left behind.
    kill_child_process_group(started->pid);
    if (pumped) {
      output.timed_out = *pumped == PumpEnd::TimedOut;
      output.output_limit_exceeded = *pumped == PumpEnd::OutputLimitExceeded;
      output.stopped = *pumped == PumpEnd::Stopped;
    }
  }
  started->standard_output.reset();
  started->standard_error.reset();
  auto exit_code = wait_for_child(started->pid);
  if (!pumped) return std::unexpected(pumped.error());
  if (!exit_code) return std::unexpected(exit_code.error());
  output.exit_code = *exit_code;
  return output;
}

}  // namespace qv::shared
