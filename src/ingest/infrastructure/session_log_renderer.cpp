/*
 * Renders session logs to note bodies by running a Python script, either an override file or the
 * embedded one, in a child process. A render resolves the interpreter, runs the child under a
 * deadline, judges its output, and turns a failure into a fallback body that quotes the raw log.
 * Several logs can share one run of the embedded script, whose output is cut into records that
 * pass through the same judging as a run of their own. Logs without a record are then rendered
 * singly.
 */
#include "ingest/infrastructure/session_log_renderer.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "shared/domain/unicode.hpp"
#include "shared/infrastructure/child_process.hpp"
#include "shared/infrastructure/file_access.hpp"

namespace qv::ingest {

namespace fs = std::filesystem;

namespace {

// The carried script's argument for rendering every path on its standard input.
constexpr const char* kRenderEachPathOnInput = "--each-path-on-input";

// Keeps an unset variable (none) apart from one set to empty text.
std::optional<std::string> environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The regular-file test is needed because X_OK also succeeds on a directory that may be searched.
// The error_code overload makes a missing path a plain false instead of an exception.
bool is_executable_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

// The platform's wording of how a child ended: "exit status: 1", or
// "signal: 9 (SIGKILL)" for a child a signal ended.
std::string exit_status_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int signal_number = WTERMSIG(status);
    // The abbreviation comes without its "SIG" prefix, and is null for a number that has no name.
    const char* name = ::sigabbrev_np(signal_number);
    std::string text = name != nullptr ? fmt::format("signal: {} (SIG{})", signal_number, name)
                                       : fmt::format("signal: {}", signal_number);
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return fmt::format("unrecognized wait status: {}", status);
}

// Filled either by a real run or by next_record from one record of a shared run, so that judged
// can treat both alike.
struct FinishedRenderer {
  std::string standard_output;
  std::string standard_error;
  int wait_status = 0;
  bool timed_out = false;
  bool output_limit_exceeded = false;
};

// Runs the renderer with the given input (or none), both outputs collected, in the program's
// working directory with a tool's environment; a child still running at the
// deadline, or writing past the output cap, is killed with its process group,
// and every child is reaped.
std::expected<FinishedRenderer, std::string> run_renderer(const fs::path& program, std::vector<std::string> arguments,
                                                          std::chrono::milliseconds timeout,
                                                          std::optional<std::string> input = std::nullopt) {
  // Taken before the child starts, so start-up time counts against the timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  shared::ChildProcessCommand command;
  command.program = program;
  command.arguments = std::move(arguments);
  command.standard_input = std::move(input);
  auto started = shared::start_child_process(command);
  if (!started) return std::unexpected(started.error().message);
  FinishedRenderer finished;
  shared::PumpLimits limits;
  limits.deadline = deadline;
  limits.exit_watch = started->exit_watch.get();
  limits.pid = started->pid;
  // A view into command, which therefore has to live until pumping is over.
  const std::string_view input_text = command.standard_input ? std::string_view(*command.standard_input) : "";
  auto pumped = shared::pump_child_streams(std::move(started->standard_input), input_text,
                                           {{started->standard_output.get(), &finished.standard_output},
                                            {started->standard_error.get(), &finished.standard_error}},
                                           limits);
  // Covers a failed pump as well as a timeout or too much output: in each case the child may still
  // be running, and the waitpid below would block on it.
  if (!pumped || *pumped != shared::PumpEnd::Ended) {
    shared::kill_child_process_group(started->pid);
    finished.timed_out = pumped.has_value() && *pumped == shared::PumpEnd::TimedOut;
    if (pumped && *pumped == shared::PumpEnd::OutputLimitExceeded) {
      finished.output_limit_exceeded = true;
    }
  }
  // Closed before the wait, so that a process still writing gets a broken pipe instead of blocking
  // on a full one.
  started->standard_output.reset();
  started->standard_error.reset();
  int status = 0;
  // A signal can interrupt the wait, so EINTR tries again; leaving the loop then would leave the
  // child unreaped.
  while (::waitpid(started->pid, &status, 0) != started->pid) {
    if (errno != EINTR) return std::unexpected(shared::system_error_text(errno));
  }
  // Reported only now, after the child has been reaped.
  if (!pumped) return std::unexpected(pumped.error().message);
  finished.wait_status = status;
  return finished;
}

// The transcript a finished run wrote, or why it is not one.
std::expected<std::string, std::string> judged(std::string_view who, FinishedRenderer finished) {
  // These two flags come before the wait status, because a child killed for either reason would
  // otherwise be reported as ended by signal 9.
  if (finished.timed_out) return std::unexpected(std::string("renderer timed out"));
  if (finished.output_limit_exceeded) return std::unexpected(fmt::format("{} output exceeds 16 MiB", who));
  if (!WIFEXITED(finished.wait_status) || WEXITSTATUS(finished.wait_status) != 0) {
    // Standard error may hold any bytes, and this text ends up in a note, so it is made valid
    // UTF-8 first. The trimmed view points into error_text.
    const std::string error_text = shared::to_valid_utf8_lossy(finished.standard_error);
    const std::string_view trimmed = shared::trim_white_space(error_text);
    const std::string status = exit_status_text(finished.wait_status);
    if (trimmed.empty()) return std::unexpected(fmt::format("{} exited with status {}", who, status));
    return std::unexpected(fmt::format("{} exited with status {}: {}", who, status, trimmed));
  }
  if (!shared::is_valid_utf8(finished.standard_output)) {
    return std::unexpected(fmt::format("{} stdout was not UTF-8: {}", who, shared::kInvalidUtf8Text));
  }
  // Exit status 0 with only white space still counts as a failure, so the note gets the raw log
  // rather than a blank body.
  if (shared::trim_white_space(finished.standard_output).empty()) {
    return std::unexpected(fmt::format("{} produced empty stdout", who));
  }
  return std::move(finished.standard_output);
}

// The one set of failure texts, with "embedded " in front for the carried script.
std::expected<std::string, std::string> render_with(const fs::path& log_path, const fs::path* script_path,
                                                    const SessionLogRendererOptions& options) {
  const std::string_view who = script_path == nullptr ? "embedded renderer" : "renderer";
  const auto interpreter = resolve_session_log_interpreter(options.interpreter, options.search_path);
  // Resolved here so that a missing interpreter is reported by its configured name, before any
  // process is started.
  if (!interpreter) {
    return std::unexpected(
        fmt::format("failed to start {}: interpreter '{}' was not found on the search path", who, options.interpreter));
  }
  std::vector<std::string> arguments;
  if (script_path != nullptr) {
    arguments = {script_path->string(), log_path.string()};
  } else {
    // Isolated mode: neither the working directory nor PYTHON* variables can
    // put other modules in front of the standard library the script imports.
    arguments = {"-I", "-c", std::string(embedded_session_log_renderer_script()), log_path.string()};
  }
  auto finished = run_renderer(*interpreter, std::move(arguments), options.timeout);
  if (!finished) return std::unexpected(fmt::format("failed to start {}: {}", who, finished.error()));
  return judged(who, std::move(*finished));
}

// One log's record in the output of a run over many: "<exit status> <length>\n"
// and that many bytes, the transcript after 0, what a run of its own would
// have written to standard error after any other status.
std::optional<FinishedRenderer> next_record(std::string_view& output) {
  // Takes one record off the front of output. For "0 5\nhello1 3\nbad" the first call reads status
  // 0 and length 5, returns "hello" as standard output and leaves "1 3\nbad"; the next returns
  // "bad" as standard error with status 1. A malformed or cut-off record gives none and leaves
  // output untouched.
  const auto line_end = output.find('\n');
  if (line_end == std::string_view::npos) return std::nullopt;
  int status = 0;
  std::size_t length = 0;
  const std::string_view line = output.substr(0, line_end);
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto parsed_status = std::from_chars(line.data(), line.data() + space, status);
  const auto parsed_length = std::from_chars(line.data() + space + 1, line.data() + line.size(), length);
  // Each number must fill its whole side of the space, so "0x 5" is refused. The length is
  // compared with the bytes left after the newline, which avoids a sum that a huge length could
  // overflow.
  if (parsed_status.ec != std::errc() || parsed_status.ptr != line.data() + space || parsed_length.ec != std::errc() ||
      parsed_length.ptr != line.data() + line.size() || status < 0 || status > 255 ||
      output.size() - line_end - 1 < length) {
    return std::nullopt;
  }
  FinishedRenderer record;
  std::string bytes(output.substr(line_end + 1, length));
  if (status == 0) {
    record.standard_output = std::move(bytes);
  } else {
    record.standard_error = std::move(bytes);
  }
  // Packs the status the way waitpid reports a normal exit, so WIFEXITED and WEXITSTATUS in judged
  // work on a record too.
  record.wait_status = W_EXITCODE(status, 0);
  output.remove_prefix(line_end + 1 + length);
  return record;
}

}  // namespace

SessionLogRendererOptions session_log_renderer_options_from_environment() {
  SessionLogRendererOptions options;
  if (auto script = environment_value("QUORVELLIN_SESSION_JSONL_RENDERER")) options.script_override = fs::path(*script);
  if (auto interpreter = environment_value("QUORVELLIN_SESSION_JSONL_RENDERER_PYTHON")) {
    options.interpreter = *interpreter;
  }
  // With PATH unset the search text is empty, and only an absolute interpreter path can be
  // resolved.
  options.search_path = environment_value("PATH").value_or("");
  return options;
}

std::optional<fs::path> resolve_session_log_interpreter(std::string_view interpreter, std::string_view search_path) {
  if (interpreter.empty()) return std::nullopt;
  const fs::path named{std::string(interpreter)};
  if (named.is_absolute()) {
    if (is_executable_file(named)) return named;
    return std::nullopt;
  }
  // A relative path with a slash, such as "bin/python3", would depend on the working directory, so
  // it is refused; only bare names are searched for.
  if (interpreter.find('/') != std::string_view::npos) return std::nullopt;
  std::size_t start = 0;
  while (start <= search_path.size()) {
    const auto colon = search_path.find(':', start);
    const std::string_view entry =
        search_path.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    // Empty and relative entries are skipped for the same reason. With "/usr/bin::tools:/opt/bin"
    // only /usr/bin and /opt/bin are tried, in that order.
    if (!entry.empty() && entry.front() == '/') {
      const fs::path candidate = fs::path(std::string(entry)) / named;
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

std::string session_log_renderer_fallback_body(std::string_view renderer, std::string_view reason,
                                               std::string_view raw_text) {
  // The fence must be longer than any run of backticks in the log, or the log could close the
  // block early. A longest run of 3 gives a fence of 4; a log without backticks gets the minimum
  // of 3.
  std::size_t longest = 0;
  std::size_t run = 0;
  for (const char c : raw_text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  const std::string fence(std::max<std::size_t>(3, longest + 1), '`');
  return fmt::format(
      "# Session log transcript\n\n> Session JSONL renderer failed.\n> Renderer: `{}`\n> Reason: {}\n\n"
      "## Raw JSONL fallback\n\n{}jsonl\n{}\n{}\n",
      renderer, reason, fence, raw_text, fence);
}

std::string PythonSessionLogRenderer::render(const fs::path& log_path, std::string_view raw_text) const {
  // A configured script is never replaced by the embedded one: if it is missing or fails, the note
  // gets the fallback body naming that script. The child receives only the log's path; raw_text
  // serves the fallback alone.
  if (options_.script_override) {
    const fs::path& script = *options_.script_override;
    std::error_code error;
    if (!fs::is_regular_file(script, error)) {
      return session_log_renderer_fallback_body(
          script.string(), fmt::format("renderer script '{}' was not found", script.string()), raw_text);
    }
    auto body = render_with(log_path, &script, options_);
    if (body) return std::move(*body);
    return session_log_renderer_fallback_body(script.string(), body.error(), raw_text);
  }
  auto body = render_with(log_path, nullptr, options_);
  if (body) return std::move(*body);
  return session_log_renderer_fallback_body(kEmbeddedSessionLogRendererName, body.error(), raw_text);
}

std::vector<std::string> PythonSessionLogRenderer::render_all(std::span<const Log> logs) const {
  const auto interpreter = resolve_session_log_interpreter(options_.interpreter, options_.search_path);
  // Only the embedded script is run over many paths at once. The other cases go log by log, where
  // render also words the failure for an interpreter that was not found.
  if (options_.script_override || logs.size() < 2 || !interpreter) return SessionLogRenderer::render_all(logs);
  // The paths, each ended by a NUL (which no path holds), on standard input.
  std::string paths;
  for (const auto& log : logs) {
    paths += log.path.native();
    paths += '\0';
  }
  // The whole batch shares one timeout and one output cap, the same limits a single log gets.
  auto finished = run_renderer(
      *interpreter, {"-I", "-c", std::string(embedded_session_log_renderer_script()), kRenderEachPathOnInput},
      options_.timeout, std::move(paths));
  std::vector<std::string> bodies;
  bodies.reserve(logs.size());
  if (finished) {
    // Read without looking at the timeout or output-limit flags, so the complete records a killed
    // run wrote are still used.
    std::string_view output = finished->standard_output;
    while (bodies.size() < logs.size()) {
      auto record = next_record(output);
      if (!record) break;
      auto body = judged("embedded renderer", std::move(*record));
      // Records carry no path; they are matched to logs by position, with the number of bodies so
      // far as the index. A record reporting failure gets its fallback here and is not run again.
      const auto& log = logs[bodies.size()];
      bodies.push_back(
          body ? std::move(*body)
               : session_log_renderer_fallback_body(kEmbeddedSessionLogRendererName, body.error(), log.raw_text));
    }
  }
  // What the run left unanswered gets what a run of its own gives.
  for (std::size_t index = bodies.size(); index < logs.size(); ++index) {
    // Each of these runs has the full timeout to itself, so a log that used up the batch's time
    // does not cost the ones after it their rendering.
    bodies.push_back(render(logs[index].path, logs[index].raw_text));
  }
  return bodies;
}

}  // namespace qv::ingest
