#include "shared/infrastructure/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

extern char** environ;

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

// The parent's environment with PATH and the overridden variables replaced.
std::vector<std::string> child_environment(const ChildProcessCommand& command) {
  const auto replaced = [&](std::string_view text) {
    if (command.path_variable && text.starts_with("PATH=")) return true;
    for (const auto& [name, value] : command.environment_overrides) {
      if (text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=') return true;
    }
    return false;
  };
  std::vector<std::string> entries;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    if (!replaced(text)) entries.emplace_back(text);
  }
  if (command.path_variable) entries.push_back("PATH=" + *command.path_variable);
  for (const auto& [name, value] : command.environment_overrides) entries.push_back(name + "=" + value);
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

}  // namespace

ProcessError process_error_from_errno(int error_number) {
  ProcessError::Kind kind = ProcessError::Kind::Other;
  if (error_number == ENOENT) kind = ProcessError::Kind::NotFound;
  if (error_number == E2BIG || error_number == EINVAL) kind = ProcessError::Kind::InvalidInput;
  return ProcessError{kind, errno_text(error_number)};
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

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input) {
    posix_spawn_file_actions_adddup2(&actions, input->read_end.get(), STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  // dup2 clears close-on-exec on the copies; every original end closes at exec.
  posix_spawn_file_actions_adddup2(&actions, output->write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, error->write_end.get(), STDERR_FILENO);
  // The child changes directory itself, so a directory that cannot be entered
  // fails the spawn instead of running the program elsewhere.
  if (command.working_directory) {
    posix_spawn_file_actions_addchdir_np(&actions, command.working_directory->c_str());
  }

  // The child starts with no blocked signal and SIGPIPE at its default, whatever
  // this thread holds back or the program ignores.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &empty);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argument_texts;
  argument_texts.push_back(command.program.string());
  argument_texts.insert(argument_texts.end(), command.arguments.begin(), command.arguments.end());
  auto argv = pointers(argument_texts);
  auto environment_texts = child_environment(command);
  auto envp = pointers(environment_texts);

  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, command.program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return std::unexpected(process_error_from_errno(spawned));

  StartedChildProcess child;
  child.pid = pid;
  if (input) child.standard_input = std::move(input->write_end);
  child.standard_output = std::move(output->read_end);
  child.standard_error = std::move(error->read_end);
  return child;
}

ProcessResult<bool> pump_child_streams(UniqueFd input_fd, std::string_view input, std::vector<PumpedOutput> outputs,
                                       std::optional<std::chrono::steady_clock::time_point> deadline) {
  SigpipeBlock sigpipe_block;
  if (input_fd) {
    const int flags = ::fcntl(input_fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(input_fd.get(), F_SETFL, flags | O_NONBLOCK);
    if (input.empty()) input_fd.reset();
  }
  std::size_t written = 0;
  char buffer[8192];
  for (;;) {
    std::vector<pollfd> polled;
    if (input_fd) polled.push_back({input_fd.get(), POLLOUT, 0});
    for (const auto& output : outputs) {
      if (output.fd >= 0) polled.push_back({output.fd, POLLIN, 0});
    }
    if (polled.empty()) return true;
    int wait_ms = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      wait_ms = static_cast<int>(std::min<long long>(left.count(), 60'000));
    }
    const int ready = ::poll(polled.data(), polled.size(), wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(process_error_from_errno(errno));
    }
    for (const auto& entry : polled) {
      if (entry.revents == 0) continue;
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
    std::thread([pid] { (void)wait_for_child(pid); }).detach();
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
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (command.timeout) deadline = started_at + *command.timeout;
  const std::string_view input = command.standard_input ? std::string_view(*command.standard_input) : "";
  auto pumped = pump_child_streams(std::move(started->standard_input), input,
                                   {{started->standard_output.get(), &output.standard_output},
                                    {started->standard_error.get(), &output.standard_error}},
                                   deadline);
  if (!pumped || !*pumped) {
    // A failed read or an expired time: the child is stopped, never left behind.
    ::kill(started->pid, SIGKILL);
    output.timed_out = pumped.has_value();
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
