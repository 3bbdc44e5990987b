#pragma once

// The one way the program starts another program: fork and exec of an absolute
// path with no shell, the child killed when the program ends however it ends
// (a parent-death signal, set before exec from a thread that lives as long as
// the program), pipes made with O_CLOEXEC so no child inherits another
// child's ends, standard input from the null device or from a text we feed,
// standard output and standard error drained together so that a child writing
// much to both never blocks, and every child reaped, on every path. Each child
// gets the variables its kind needs and no others, a session of its own (no
// terminal to prompt on; its process group is killed as one on a time-out, a
// stop or an output past its cap), and its outputs are read only until it
// exits, so a descendant that keeps a pipe open never holds the reader. Callers
// that read standard output as it comes (line by line) start the child with
// start_child_process and drain the rest with pump_child_streams.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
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

// Which of our variables a child receives; nothing else of our environment
// reaches it (no API key, no GIT_DIR of a hook that started us).
enum class ChildEnvironmentKind {
  // A plain tool (python3, ffmpeg, whisper-cli, paplay): home, user, locale,
  // temporary and runtime directories, the sound server.
  Tool,
  // git: home, user, ssh agent, proxies and certificates; the C locale, no
  // prompt of any kind and ssh in batch mode are forced.
  Git,
  // The model tools (claude, codex): what they need to find their own login
  // (home, configuration directories, session bus), proxies and certificates.
  ModelTool,
};

// The names a kind of child receives from our environment (PATH aside).
std::span<const std::string_view> child_environment_allow_list(ChildEnvironmentKind kind);

// Past this many bytes on one of its outputs a child is stopped.
inline constexpr std::size_t kDefaultChildOutputLimit = std::size_t{16} << 20;

struct ChildProcessCommand {
  // Absolute path of the program; it is not looked up in PATH.
  std::filesystem::path program;
  // argv[1..], each one argument, unquoted.
  std::vector<std::string> arguments;
  // The allow-list of variables the child takes from our environment.
  ChildEnvironmentKind environment = ChildEnvironmentKind::Tool;
  // When set, the child's PATH; otherwise ours.
  std::optional<std::string> path_variable;
  // Variables set in the child's environment in place of inherited ones
  // ("NAME", "value"); they win over the allow-list and the forced ones.
  std::vector<std::pair<std::string, std::string>> environment_overrides;
  // When set, written to the child's standard input, which is then closed;
  // otherwise standard input is the null device.
  std::optional<std::string> standard_input;
  // When set, run_child_process kills a child still running after this long.
  std::optional<std::chrono::milliseconds> timeout;
  // run_child_process kills a child that writes more than this to one output.
  std::size_t output_limit = kDefaultChildOutputLimit;
  // A stop requested here makes run_child_process kill the child.
  std::stop_token stop;
  // When set, the child starts in this directory; otherwise in ours.
  std::optional<std::filesystem::path> working_directory;
};

// The exit code of a child that exited by itself; none after a signal.
using ChildExitCode = std::optional<int>;

struct ChildProcessOutput {
  std::string standard_output;  // raw bytes
  std::string standard_error;   // raw bytes
  ChildExitCode exit_code;
  // Why the child was killed, if it was.
  bool timed_out = false;
  bool output_limit_exceeded = false;
  bool stopped = false;
};

// Starts the child, feeds its input, collects both outputs and waits for it.
ProcessResult<ChildProcessOutput> run_child_process(const ChildProcessCommand& command);

// A started child with the parent's ends of its pipes. The child leads a
// session and a process group of its own, whose id is its pid.
struct StartedChildProcess {
  pid_t pid = -1;
  UniqueFd standard_input;  // open only when the command has standard_input
  UniqueFd standard_output;
  UniqueFd standard_error;
  // Readable once the child has exited (a pidfd); closed where the kernel has none.
  UniqueFd exit_watch;
};

ProcessResult<StartedChildProcess> start_child_process(const ChildProcessCommand& command);

// A duplicate of a started child's exit watch, for a second reader; closed when it has none.
UniqueFd duplicate_exit_watch(const StartedChildProcess& child);

// Kills the child's whole process group. Only for a child not yet reaped,
// whose pid therefore still names it.
void kill_child_process_group(pid_t pid);

// Writes input to input_fd (closing it when all is written or the child stops
// reading) while reading every output fd into its text, until every output
// ended or the child exited: what it wrote before it exited is read, and a
// descendant that inherited an output cannot keep the reader waiting.
struct PumpedOutput {
  int fd;
  std::string* text;
};
struct PumpLimits {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // The child's exit watch and pid (for kernels without one), or none to read to the end of every output.
  int exit_watch = -1;
  pid_t pid = -1;
  std::size_t output_limit = kDefaultChildOutputLimit;
  std::stop_token stop;
};
enum class PumpEnd { Ended, TimedOut, OutputLimitExceeded, Stopped };
ProcessResult<PumpEnd> pump_child_streams(UniqueFd input_fd, std::string_view input, std::vector<PumpedOutput> outputs,
                                          const PumpLimits& limits = {});

// Waits for the child to end; repeats a wait interrupted by a signal.
ProcessResult<ChildExitCode> wait_for_child(pid_t pid);
// Waits on a detached thread, so that a child we no longer wait for never lingers as a zombie.
void reap_child_in_background(pid_t pid);

}  // namespace qv::shared
