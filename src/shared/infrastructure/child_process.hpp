#pragma once

// The one way the program starts another program: posix_spawn on an absolute
// path with no shell, pipes made with O_CLOEXEC so no child inherits another
// child's ends, standard input from the null device or from a text we feed,
// standard output and standard error drained together so that a child writing
// much to both never blocks, and every child reaped, on every path. Callers
// that read standard output as it comes (line by line) start the child with
// start_child_process and drain the rest with pump_child_streams.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::shared {

// An operating-system input/output error: a kind that callers branch on and
// the system's text, for example "No such file or directory (os error 2)".
struct ProcessError {
  enum class Kind { NotFound, InvalidData, InvalidInput, Other };
  Kind kind = Kind::Other;
  std::string message;
  friend bool operator==(const ProcessError&, const ProcessError&) = default;
};

template <class T>
using ProcessResult = std::expected<T, ProcessError>;

// ENOENT is NotFound, E2BIG and EINVAL InvalidInput, anything else Other.
ProcessError process_error_from_errno(int error_number);
inline constexpr std::string_view kInvalidUtf8StreamMessage = "stream did not contain valid UTF-8";

// A file descriptor closed when it goes out of scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  void reset() noexcept;

 private:
  int fd_ = -1;
};

struct ChildProcessCommand {
  // Absolute path of the program; it is not looked up in PATH.
  std::filesystem::path program;
  // argv[1..], each one argument, unquoted.
  std::vector<std::string> arguments;
  // When set, the child's PATH; every other variable is inherited unchanged.
  std::optional<std::string> path_variable;
  // Variables set in the child's environment in place of inherited ones
  // ("NAME", "value").
  std::vector<std::pair<std::string, std::string>> environment_overrides;
  // When set, written to the child's standard input, which is then closed;
  // otherwise standard input is the null device.
  std::optional<std::string> standard_input;
  // When set, run_child_process kills a child still running after this long.
  std::optional<std::chrono::milliseconds> timeout;
  // When set, the child starts in this directory; otherwise in ours.
  std::optional<std::filesystem::path> working_directory;
};

// The exit code of a child that exited by itself; none after a signal.
using ChildExitCode = std::optional<int>;

struct ChildProcessOutput {
  std::string standard_output;  // raw bytes
  std::string standard_error;   // raw bytes
  ChildExitCode exit_code;
  bool timed_out = false;
};

// Starts the child, feeds its input, collects both outputs and waits for it.
ProcessResult<ChildProcessOutput> run_child_process(const ChildProcessCommand& command);

// A started child with the parent's ends of its pipes.
struct StartedChildProcess {
  pid_t pid = -1;
  UniqueFd standard_input;  // open only when the command has standard_input
  UniqueFd standard_output;
  UniqueFd standard_error;
};

ProcessResult<StartedChildProcess> start_child_process(const ChildProcessCommand& command);

// Writes input to input_fd (closing it when all is written or the child stops
// reading) while reading every output fd to its end into its text. Returns when
// all outputs ended, or, with a deadline, when it passed (false).
struct PumpedOutput {
  int fd;
  std::string* text;
};
ProcessResult<bool> pump_child_streams(UniqueFd input_fd, std::string_view input, std::vector<PumpedOutput> outputs,
                                       std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// Waits for the child to end; repeats a wait interrupted by a signal.
ProcessResult<ChildExitCode> wait_for_child(pid_t pid);
// Waits on a detached thread, so that a child we no longer wait for never lingers as a zombie.
void reap_child_in_background(pid_t pid);

}  // namespace qv::shared
