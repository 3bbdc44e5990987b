#include "ingest/infrastructure/session_log_renderer.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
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

std::optional<std::string> environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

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
    const char* name = ::sigabbrev_np(signal_number);
    std::string text = name != nullptr ? fmt::format("signal: {} (SIG{})", signal_number, name)
                                       : fmt::format("signal: {}", signal_number);
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return fmt::format("unrecognized wait status: {}", status);
}

struct FinishedRenderer {
  std::string standard_output;
  std::string standard_error;
  int wait_status = 0;
  bool timed_out = false;
  bool output_limit_exceeded = false;
};

// Runs the renderer with empty input, both outputs collected, in the program's
// working directory with a tool's environment; a child still running at the
// deadline, or writing past the output cap, is killed with its process group,
// and every child is reaped.
std::expected<FinishedRenderer, std::string> run_renderer(const fs::path& program, std::vector<std::string> arguments,
                                                          std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  shared::ChildProcessCommand command;
  command.program = program;
  command.arguments = std::move(arguments);
  auto started = shared::start_child_process(command);
  if (!started) return std::unexpected(started.error().message);
  FinishedRenderer finished;
  shared::PumpLimits limits;
  limits.deadline = deadline;
  limits.exit_watch = started->exit_watch.get();
  limits.pid = started->pid;
  auto pumped = shared::pump_child_streams(shared::UniqueFd(), "",
                                           {{started->standard_output.get(), &finished.standard_output},
                                            {started->standard_error.get(), &finished.standard_error}},
                                           limits);
  if (!pumped || *pumped != shared::PumpEnd::Ended) {
    shared::kill_child_process_group(started->pid);
    finished.timed_out = pumped.has_value() && *pumped == shared::PumpEnd::TimedOut;
    if (pumped && *pumped == shared::PumpEnd::OutputLimitExceeded) {
      finished.output_limit_exceeded = true;
    }
  }
  started->standard_output.reset();
  started->standard_error.reset();
  int status = 0;
  while (::waitpid(started->pid, &status, 0) != started->pid) {
    if (errno != EINTR) return std::unexpected(shared::system_error_text(errno));
  }
  if (!pumped) return std::unexpected(pumped.error().message);
  finished.wait_status = status;
  return finished;
}

// The one set of failure texts, with "embedded " in front for the carried script.
std::expected<std::string, std::string> render_with(const fs::path& log_path, const fs::path* script_path,
                                                    const SessionLogRendererOptions& options) {
  const std::string_view who = script_path == nullptr ? "embedded renderer" : "renderer";
  const auto interpreter = resolve_session_log_interpreter(options.interpreter, options.search_path);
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
  if (finished->timed_out) return std::unexpected(std::string("renderer timed out"));
  if (finished->output_limit_exceeded) return std::unexpected(fmt::format("{} output exceeds 16 MiB", who));
  if (!WIFEXITED(finished->wait_status) || WEXITSTATUS(finished->wait_status) != 0) {
    const std::string error_text = shared::to_valid_utf8_lossy(finished->standard_error);
    const std::string_view trimmed = shared::trim_white_space(error_text);
    const std::string status = exit_status_text(finished->wait_status);
    if (trimmed.empty()) return std::unexpected(fmt::format("{} exited with status {}", who, status));
    return std::unexpected(fmt::format("{} exited with status {}: {}", who, status, trimmed));
  }
  if (!shared::is_valid_utf8(finished->standard_output)) {
    return std::unexpected(fmt::format("{} stdout was not UTF-8: {}", who, shared::kInvalidUtf8Text));
  }
  if (shared::trim_white_space(finished->standard_output).empty()) {
    return std::unexpected(fmt::format("{} produced empty stdout", who));
  }
  return std::move(finished->standard_output);
}

}  // namespace

SessionLogRendererOptions session_log_renderer_options_from_environment() {
  SessionLogRendererOptions options;
  if (auto script = environment_value("QUORVELLIN_SESSION_JSONL_RENDERER")) options.script_override = fs::path(*script);
  if (auto interpreter = environment_value("QUORVELLIN_SESSION_JSONL_RENDERER_PYTHON")) {
    options.interpreter = *interpreter;
  }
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
  if (interpreter.find('/') != std::string_view::npos) return std::nullopt;
  std::size_t start = 0;
  while (start <= search_path.size()) {
    const auto colon = search_path.find(':', start);
    const std::string_view entry =
        search_path.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    if (!entry.empty() && entry.front() == '/') {
      const fs::path candidate = fs::path(std::string(entry)) / named;
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

std::expected<std::string, std::string> render_session_log_markdown_body_with_python(
    const fs::path& log_path, const fs::path& script_path, const SessionLogRendererOptions& options) {
  return render_with(log_path, &script_path, options);
}

std::string session_log_renderer_fallback_body(std::string_view renderer, std::string_view reason,
                                               std::string_view raw_text) {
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

}  // namespace qv::ingest
