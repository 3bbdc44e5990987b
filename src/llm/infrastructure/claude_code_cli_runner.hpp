#pragma once

// Runs the locally installed `claude` tool in print mode: a one-shot run whose
// standard output is one JSON document, a streaming run with one JSON document
// per line, a version check and a login check. The runner never starts a
// process itself; it hands the program and its arguments to a CommandExecutor,
// so tests can put a stand-in in its place.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "llm/infrastructure/cli_command.hpp"
#include "shared/infrastructure/child_process.hpp"

namespace qv::llm {

using CommandIoError = shared::ProcessError;
template <class T>
using CommandIoResult = std::expected<T, CommandIoError>;

// What a finished child printed. The text is valid UTF-8.
struct CommandExecutionOutput {
  std::string stdout_text;
  std::string stderr_text;
  // The exit code when the child exited by itself; none after a signal.
  std::optional<std::int32_t> status_code;
  friend bool operator==(const CommandExecutionOutput&, const CommandExecutionOutput&) = default;
};

// One running child whose standard output is read line by line.
class StreamingCommandHandle {
 public:
  virtual ~StreamingCommandHandle() = default;
  // The next line without its line ending; none at the end of the stream.
  virtual CommandIoResult<std::optional<std::string>> next_stdout_line() = 0;
  // Waits for the child; its standard error and exit code, with empty stdout.
  // The first result is kept and given again on every later call.
  virtual CommandIoResult<CommandExecutionOutput> finish() = 0;
};

// What the child reads on standard input: the null device, or a text that is
// written and then closed (a prompt too long for one argument).
using CommandStandardInput = std::optional<std::string>;

class CommandExecutor {
 public:
  virtual ~CommandExecutor() = default;
  // Runs the program to its end; a non-zero exit is reported in status_code.
  // A program still running after the timeout, or writing more than the
  // output cap, is stopped and the call fails.
  virtual CommandIoResult<CommandExecutionOutput> execute(std::string_view program,
                                                          const std::vector<std::string>& args,
                                                          const CommandStandardInput& standard_input,
                                                          std::chrono::milliseconds timeout) const = 0;
  // Starts the program and returns at once; the timeout counts from now.
  virtual CommandIoResult<std::unique_ptr<StreamingCommandHandle>> spawn(std::string_view program,
                                                                         const std::vector<std::string>& args,
                                                                         const CommandStandardInput& standard_input,
                                                                         std::chrono::milliseconds timeout) const = 0;
};

// Operating-system child processes through the kernel's process helper. The
// program is resolved like every command-line tool; its PATH starts with the
// tool's own directory, and it sees a model tool's environment. Standard input
// is never the program's own (in the headless driver that is its command
// stream). A streamed line longer than the output cap, or a stream past its
// deadline, fails the stream and kills the child's process group; so does
// dropping the handle before the child was waited for.
class SystemCommandExecutor final : public CommandExecutor {
 public:
  CommandIoResult<CommandExecutionOutput> execute(std::string_view program, const std::vector<std::string>& args,
                                                  const CommandStandardInput& standard_input,
                                                  std::chrono::milliseconds timeout) const override;
  CommandIoResult<std::unique_ptr<StreamingCommandHandle>> spawn(std::string_view program,
                                                                 const std::vector<std::string>& args,
                                                                 const CommandStandardInput& standard_input,
                                                                 std::chrono::milliseconds timeout) const override;
};

struct ClaudeCodeCliRunOptions {
  std::optional<std::string> model{};
  std::optional<std::string> effort{};
  std::optional<std::string> append_system_prompt{};
  std::optional<std::string> json_schema{};
  std::optional<std::string> settings{};
  std::optional<std::string> permission_mode{};
  std::optional<std::string> resume_session_id{};
  // Present but empty offers no built-in tools; absent leaves the tool's default set.
  std::optional<std::string> tools{};
  std::optional<std::string> allowed_tools{};
  bool stream_json_output = false;
  bool verbose = false;
  friend bool operator==(const ClaudeCodeCliRunOptions&, const ClaudeCodeCliRunOptions&) = default;
};

struct ClaudeCodeCliRunResult {
  std::string stdout_text;
  std::string stderr_text;
  nlohmann::json payload;
};

struct ClaudeCodeCliAvailability {
  std::string executable;
  std::string version;
  friend bool operator==(const ClaudeCodeCliAvailability&, const ClaudeCodeCliAvailability&) = default;
};

struct ClaudeCodeCliAuthStatus {
  std::string auth_method;
  bool logged_in = false;
  friend bool operator==(const ClaudeCodeCliAuthStatus&, const ClaudeCodeCliAuthStatus&) = default;
};

class ClaudeCodeCliError {
 public:
  enum class Kind { NotInstalled, AuthenticationRequired, ExecutionFailed, InvalidResponse };
  static ClaudeCodeCliError not_installed(std::string executable) {
    return {Kind::NotInstalled, std::move(executable)};
  }
  static ClaudeCodeCliError authentication_required(std::string detail) {
    return {Kind::AuthenticationRequired, std::move(detail)};
  }
  static ClaudeCodeCliError execution_failed(std::string detail) { return {Kind::ExecutionFailed, std::move(detail)}; }
  static ClaudeCodeCliError invalid_response(std::string detail) { return {Kind::InvalidResponse, std::move(detail)}; }

  Kind kind() const noexcept { return kind_; }
  // The executable text of NotInstalled, the detail of the others.
  const std::string& text() const noexcept { return text_; }
  // `NotInstalled { executable: "claude" }`, `ExecutionFailed { detail: "..." }`.
  std::string debug() const;
  friend bool operator==(const ClaudeCodeCliError&, const ClaudeCodeCliError&) = default;

 private:
  ClaudeCodeCliError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

template <class T>
using ClaudeCodeCliResult = std::expected<T, ClaudeCodeCliError>;

class ClaudeCodeCliJsonStream {
 public:
  virtual ~ClaudeCodeCliJsonStream() = default;
  // The next line as JSON; none once the tool finished successfully.
  virtual ClaudeCodeCliResult<std::optional<nlohmann::json>> next_json() = 0;
};

// How the provider runs the tool; a substitute client stands in for tests.
class ClaudeCodeCliClient {
 public:
  virtual ~ClaudeCodeCliClient() = default;
  virtual ClaudeCodeCliResult<ClaudeCodeCliRunResult> run_once(const std::string& prompt,
                                                               const ClaudeCodeCliRunOptions& options) const = 0;
  virtual ClaudeCodeCliResult<std::unique_ptr<ClaudeCodeCliJsonStream>> stream_json(
      const std::string& prompt, const ClaudeCodeCliRunOptions& options) const = 0;
};

class ClaudeCodeCliStream final : public ClaudeCodeCliJsonStream {
 public:
  explicit ClaudeCodeCliStream(std::unique_ptr<StreamingCommandHandle> handle) : handle_(std::move(handle)) {}
  ClaudeCodeCliResult<std::optional<nlohmann::json>> next_json() override;

 private:
  std::unique_ptr<StreamingCommandHandle> handle_;
};

class ClaudeCodeCliRunner final : public ClaudeCodeCliClient {
 public:
  ClaudeCodeCliRunner(std::string executable, std::unique_ptr<CommandExecutor> executor)
      : executable_(std::move(executable)), executor_(std::move(executor)) {}

  ClaudeCodeCliResult<ClaudeCodeCliRunResult> run_once(const std::string& prompt,
                                                       const ClaudeCodeCliRunOptions& options) const override {
    return run_once_with_options(prompt, options);
  }
  ClaudeCodeCliResult<std::unique_ptr<ClaudeCodeCliJsonStream>> stream_json(
      const std::string& prompt, const ClaudeCodeCliRunOptions& options) const override;

  // The exit status is not examined. Runs have the run timeout, probes pass the probe timeout.
  ClaudeCodeCliResult<CommandExecutionOutput> execute_raw(const std::vector<std::string>& args,
                                                          const CommandStandardInput& standard_input = {},
                                                          std::chrono::milliseconds timeout = kCliRunTimeout) const;
  // A run that did not exit with code 0 is an error.
  ClaudeCodeCliResult<CommandExecutionOutput> execute(const std::vector<std::string>& args,
                                                      const CommandStandardInput& standard_input = {},
                                                      std::chrono::milliseconds timeout = kCliRunTimeout) const;
  ClaudeCodeCliResult<ClaudeCodeCliRunResult> run_once_with_options(const std::string& prompt,
                                                                    const ClaudeCodeCliRunOptions& options) const;
  ClaudeCodeCliResult<ClaudeCodeCliStream> stream_json_with_options(const std::string& prompt,
                                                                    const ClaudeCodeCliRunOptions& options) const;
  ClaudeCodeCliResult<ClaudeCodeCliAvailability> detect() const;
  ClaudeCodeCliResult<ClaudeCodeCliAuthStatus> auth_status() const;

  const std::string& executable() const noexcept { return executable_; }

 private:
  std::string executable_;
  std::unique_ptr<CommandExecutor> executor_;
};

// "-p", the options in a fixed order, "--output-format" and its value, then
// "--" and the prompt, so that a prompt starting with "-" is never an option.
std::vector<std::string> build_command_args(const std::string& prompt, const ClaudeCodeCliRunOptions& options);
// The argument list and the standard input of a run: a prompt longer than
// kMaxPromptArgumentBytes leaves the argument list (with its "--") and goes to
// standard input. Runs refuse a model or effort that would read as an option
// or holds a quote (ExecutionFailed) before anything starts.
std::pair<std::vector<std::string>, CommandStandardInput> command_line_for_prompt(
    const std::string& prompt, const ClaudeCodeCliRunOptions& options);
// The trimmed text as one JSON value, else InvalidResponse "failed to parse json payload: ...".
ClaudeCodeCliResult<nlohmann::json> parse_json_payload(std::string_view text);
// ASCII-case-insensitive: "login", "log in", "not authenticated" or "authentication".
bool is_authentication_error(std::string_view text);

}  // namespace qv::llm
