#pragma once

// Runs the locally installed `codex` tool: a structured `exec` run that gets
// the answer schema in a file and writes its final answer to a second file, a
// version check and a login check. The two work files of a run live in a
// private directory made for that run (0700, ours, never a fixed shared path)
// and are removed with it on every way out of the run.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "llm/infrastructure/cli_command.hpp"

namespace qv::llm {

struct CodexCliRunOptions {
  std::string model = "gpt-5.4";
  // Where the private work directory of a run is made; none means the user's
  // runtime directory ($XDG_RUNTIME_DIR, else $TMPDIR, else /tmp).
  std::optional<std::filesystem::path> working_directory;
  std::optional<std::string> reasoning_effort;
  bool web_search = false;
  static CodexCliRunOptions defaults() { return {}; }
  friend bool operator==(const CodexCliRunOptions&, const CodexCliRunOptions&) = default;
};

class CodexCliError {
 public:
  enum class Kind { NotInstalled, AuthenticationRequired, ExecutionFailed, InvalidResponse };
  static CodexCliError not_installed(std::string executable) { return {Kind::NotInstalled, std::move(executable)}; }
  static CodexCliError authentication_required(std::string detail) {
    return {Kind::AuthenticationRequired, std::move(detail)};
  }
  static CodexCliError execution_failed(std::string detail) { return {Kind::ExecutionFailed, std::move(detail)}; }
  static CodexCliError invalid_response(std::string detail) { return {Kind::InvalidResponse, std::move(detail)}; }

  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }
  // `ExecutionFailed { detail: "..." }`.
  std::string debug() const;
  friend bool operator==(const CodexCliError&, const CodexCliError&) = default;

 private:
  CodexCliError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

template <class T>
using CodexCliResult = std::expected<T, CodexCliError>;

struct CommandOutput {
  std::string program;  // the resolved executable path
  std::string stdout_text;
  std::string stderr_text;
  std::optional<std::int32_t> status_code;
};

struct CodexCliRunResult {
  std::string output;  // the answer file, as read
  std::string stdout_text;
  std::string stderr_text;
};

struct CodexCliAvailability {
  std::string program;
  std::string version;
  friend bool operator==(const CodexCliAvailability&, const CodexCliAvailability&) = default;
};

struct CodexCliAuthStatus {
  std::string detail;
  bool logged_in = false;
  friend bool operator==(const CodexCliAuthStatus&, const CodexCliAuthStatus&) = default;
};

class CodexCliRunner {
 public:
  explicit CodexCliRunner(std::string executable) : executable_(std::move(executable)) {}

  CodexCliResult<CodexCliRunResult> run_with_schema(const std::string& prompt, const nlohmann::json& schema,
                                                    const CodexCliRunOptions& options) const;
  CodexCliResult<CodexCliAvailability> detect() const;
  CodexCliResult<CodexCliAuthStatus> auth_status() const;
  // A run that did not exit with code 0 is an error.
  CodexCliResult<CommandOutput> execute(const std::vector<std::string>& args,
                                        const std::optional<std::string>& standard_input = std::nullopt,
                                        std::chrono::milliseconds timeout = kCliRunTimeout) const;
  // Whatever the exit status; only a failure to start, the deadline or the output cap is an error.
  CodexCliResult<CommandOutput> execute_raw(const std::vector<std::string>& args,
                                            const std::optional<std::string>& standard_input = std::nullopt,
                                            std::chrono::milliseconds timeout = kCliRunTimeout) const;

  const std::string& executable() const noexcept { return executable_; }

 private:
  std::string executable_;
};

// The argument list of a structured run; the prompt is last, or "-" when it
// goes to standard input because it is too long for one argument.
std::vector<std::string> codex_exec_args(const std::string& prompt_argument, const CodexCliRunOptions& options,
                                         const std::filesystem::path& work_directory,
                                         const std::filesystem::path& schema_path,
                                         const std::filesystem::path& output_path);
// The trimmed stderr preview, else the trimmed stdout preview, else "Codex CLI execution failed.".
std::string normalize_detail(std::string_view stdout_text, std::string_view stderr_text);
std::optional<std::string> first_non_empty_line(std::string_view text);
// The base directory of private work directories.
std::filesystem::path codex_work_base_directory();

}  // namespace qv::llm
