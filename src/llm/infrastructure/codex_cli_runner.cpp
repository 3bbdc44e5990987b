/*
 * Runs the `codex` executable as a child process and turns each outcome into a value or a
 * CodexCliError. run_with_schema checks the options, makes a private work directory, writes the
 * schema there, starts the tool through execute and reads the answer file before the directory is
 * removed. The calls are layered: execute_raw starts the process and maps start, deadline and
 * output cap failures, and execute adds the demand for exit code 0. detect uses the strict layer,
 * auth_status the raw one. The runner itself holds just the executable name, so the state of a run
 * lives in locals.
 */
#include "llm/infrastructure/codex_cli_runner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "llm/infrastructure/cli_command.hpp"
#include "llm/infrastructure/cli_provider_prompts.hpp"
#include "llm/infrastructure/command_output_preview.hpp"
#include "settings/domain/settings_model.hpp"
#include "shared/domain/concept_id.hpp"
#include "shared/domain/result.hpp"
#include "shared/domain/unicode.hpp"
#include "shared/infrastructure/child_process.hpp"

namespace qv::llm {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string errno_text(int error_number) {
  return shared::process_error_from_errno(error_number).message;
}

// A relative value is turned down because its meaning would change with the current directory; an
// empty one fails the same '/' test. The error_code overload makes a path that can't be examined
// count as unusable instead of throwing.
std::optional<fs::path> usable_base(const char* variable) {
  const char* value = std::getenv(variable);
  if (!value || *value != '/') return std::nullopt;
  std::error_code error;
  if (!fs::is_directory(value, error)) return std::nullopt;
  return fs::path(value);
}

// One run's private directory, removed with all it holds when the run ends.
class WorkDirectory {
 public:
  static CodexCliResult<WorkDirectory> create(const fs::path& base) {
    std::string pattern = (base / "quorvellin-codex-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return std::unexpected(CodexCliError::execution_failed(errno_text(errno)));
    // Ownership is taken before the checks below, so a failing lstat still removes the new
    // directory through the destructor.
    WorkDirectory directory(pattern);
    // mkdtemp made it 0700 for us; anything else means it is not the one we made.
    struct stat info{};
    // lstat rather than stat, so a link put in place of the directory is seen as a link and fails
    // the S_ISDIR test.
    if (::lstat(pattern.c_str(), &info) != 0) {
      return std::unexpected(CodexCliError::execution_failed(errno_text(errno)));
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 0777) != 0700) {
      directory.path_.clear();  // never remove what is not ours
      return std::unexpected(CodexCliError::execution_failed(
          fmt::format("refusing Codex CLI work directory '{}': not a private directory of this user", pattern)));
    }
    return directory;
  }
  // A moved-from path has an unspecified value, so it is cleared by hand; otherwise the destructor
  // of the emptied object could delete the directory its new owner is still using.
  WorkDirectory(WorkDirectory&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  WorkDirectory& operator=(WorkDirectory&&) = delete;
  // An empty path means there is nothing to own, either after a move or after a refused directory.
  // Removal errors are dropped because a destructor has no way to report them.
  ~WorkDirectory() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit WorkDirectory(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// Leading dots are stripped so that "json" and ".json" both end in a single dot, as in
// schema-<uuid>.json.
fs::path work_file_path(const fs::path& directory, std::string_view prefix, std::string_view extension) {
  while (extension.starts_with('.')) extension.remove_prefix(1);
  return directory / fmt::format("{}-{}.{}", prefix, shared::new_uuid_v4(), extension);
}

// O_EXCL makes the call fail if the name already exists, so an existing file is never overwritten.
// Mode 0600 keeps the content to this user, and empty input still creates an empty file.
CodexCliResult<void> write_new_file(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(CodexCliError::execution_failed(errno_text(errno)));
  shared::UniqueFd file(fd);
  std::size_t written = 0;
  // write may take fewer bytes than offered: if 4096 of 10000 are accepted, the next turn offers
  // the remaining 5904. An interrupted call wrote nothing and is simply repeated.
  while (written < bytes.size()) {
    const auto count = ::write(file.get(), bytes.data() + written, bytes.size() - written);
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(CodexCliError::execution_failed(errno_text(errno)));
    }
    written += static_cast<std::size_t>(count);
  }
  return {};
}

// The answer file must be a regular file the tool wrote; a link is not followed.
std::expected<std::string, std::string> read_answer_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text(errno));
  shared::UniqueFd file(fd);
  struct stat info{};
  // The check is made on the open descriptor, not on the path, so the file examined is the same
  // one that is read.
  if (::fstat(file.get(), &info) != 0) return std::unexpected(errno_text(errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::string("output file is not a regular file"));
  std::string text;
  char buffer[8192];
  for (;;) {
    const auto count = ::read(file.get(), buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    if (count == 0) break;
    text.append(buffer, static_cast<std::size_t>(count));
  }
  // Validity is tested on the whole text because a multi-byte character may be split between two
  // 8192-byte reads.
  if (!shared::is_valid_utf8(text)) return std::unexpected(std::string(shared::kInvalidUtf8StreamMessage));
  return text;
}

}  // namespace

// The kind is passed as its number, NotInstalled being 0 and InvalidResponse 3, so reordering the
// enumerators changes what cli_error_debug receives.
std::string CodexCliError::debug() const {
  return cli_error_debug(static_cast<int>(kind_), text_);
}

// A variable that is unset, relative or not naming a directory is passed over for the next choice;
// the final "/tmp" is returned without a check.
fs::path codex_work_base_directory() {
  if (auto base = usable_base("XDG_RUNTIME_DIR")) return *base;
  if (auto base = usable_base("TMPDIR")) return *base;
  return "/tmp";
}

// Emptiness is tested on the trimmed text before the preview is made, since the preview of an
// empty text is "-" and would hide the fallbacks.
std::string normalize_detail(std::string_view stdout_text, std::string_view stderr_text) {
  if (const auto error = shared::trim_white_space(stderr_text); !error.empty()) return preview_command_output(error);
  if (const auto output = shared::trim_white_space(stdout_text); !output.empty()) return preview_command_output(output);
  return "Codex CLI execution failed.";
}

// Cuts one line per turn from the front of the text; a last line without a line feed counts too.
// For "\n  codex 1.2 \r\nmore" the first line is empty and skipped, and the second gives "codex
// 1.2".
std::optional<std::string> first_non_empty_line(std::string_view text) {
  while (!text.empty()) {
    const auto newline = text.find('\n');
    auto line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    const auto trimmed = shared::trim_white_space(line);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

// Builds the list without checking any value; run_with_schema has to vet the model and effort
// first. Each path is its own list element, so spaces in it need no quoting.
std::vector<std::string> codex_exec_args(const std::string& prompt_argument, const CodexCliRunOptions& options,
                                         const fs::path& work_directory, const fs::path& schema_path,
                                         const fs::path& output_path) {
  std::vector<std::string> args{"exec",
                                "-C",
                                work_directory.string(),
                                "--ephemeral",
                                "--ignore-user-config",
                                "--skip-git-repo-check",
                                "--sandbox",
                                "read-only",
                                "--color",
                                "never",
                                "--model",
                                options.model};
  if (options.web_search) {
    args.emplace_back("-c");
    args.emplace_back("web_search=\"live\"");
  }
  if (options.reasoning_effort) {
    args.emplace_back("-c");
    // The quotes are part of the argument because the value is a TOML string: an effort of high
    // gives model_reasoning_effort="high".
    args.push_back(fmt::format("model_reasoning_effort=\"{}\"", *options.reasoning_effort));
  }
  args.emplace_back("--output-schema");
  args.push_back(schema_path.string());
  args.emplace_back("-o");
  args.push_back(output_path.string());
  // After "--" a prompt that starts with "-" (or "-" itself, read from standard input) is never an option.
  args.emplace_back("--");
  args.push_back(prompt_argument);
  return args;
}

CodexCliResult<CommandOutput> CodexCliRunner::execute_raw(const std::vector<std::string>& args,
                                                          const std::optional<std::string>& standard_input,
                                                          std::chrono::milliseconds timeout) const {
  auto command = prepare_cli_command(executable_, args, standard_input);
  // Shared by preparing and running the command, as either can find the executable missing. That
  // case carries the configured name instead of the system's message.
  const auto start_error = [this](const shared::ProcessError& error) {
    if (error.kind == shared::ProcessError::Kind::NotFound) return CodexCliError::not_installed(executable_);
    return CodexCliError::execution_failed(error.message);
  };
  if (!command) return std::unexpected(start_error(command.error()));
  command->timeout = timeout;
  auto output = shared::run_child_process(*command);
  if (!output) return std::unexpected(start_error(output.error()));
  // A run that was cut short still yields an output object, so both flags are tested before its
  // text is used; the deadline is reported first if both are set.
  if (output->timed_out) return std::unexpected(CodexCliError::execution_failed(cli_timeout_error(timeout).message));
  if (output->output_limit_exceeded)
    return std::unexpected(CodexCliError::execution_failed(cli_output_limit_error().message));
  // Stays empty when the process left no exit code. An empty optional never equals 0, so execute
  // treats such a run as failed.
  std::optional<std::int32_t> status;
  if (output->exit_code) status = static_cast<std::int32_t>(*output->exit_code);
  // Invalid bytes in the console streams are replaced rather than rejected, unlike those in the
  // answer file, which fail the run.
  return CommandOutput{command->program.string(), shared::to_valid_utf8_lossy(output->standard_output),
                       shared::to_valid_utf8_lossy(output->standard_error), status};
}

CodexCliResult<CommandOutput> CodexCliRunner::execute(const std::vector<std::string>& args,
                                                      const std::optional<std::string>& standard_input,
                                                      std::chrono::milliseconds timeout) const {
  auto output = QV_TRY(execute_raw(args, standard_input, timeout));
  if (output.status_code == 0) return output;
  // The phrases below are lower case, so the text is lowered first. Both streams are searched, and
  // a match returns before the diagnostic line is written.
  const auto combined = ascii_lower(output.stdout_text + "\n" + output.stderr_text);
  if (contains_any(combined, {"logged out", "not logged in", "login required", "authenticate"})) {
    return std::unexpected(
        CodexCliError::authentication_required(normalize_detail(output.stdout_text, output.stderr_text)));
  }
  write_diagnostic_line(fmt::format("[codex-cli] command failed status={} stdout_preview={} stderr_preview={}",
                                    debug_exit_status(output.status_code), preview_command_output(output.stdout_text),
                                    preview_command_output(output.stderr_text)));
  return std::unexpected(CodexCliError::execution_failed(normalize_detail(output.stdout_text, output.stderr_text)));
}

CodexCliResult<CodexCliRunResult> CodexCliRunner::run_with_schema(const std::string& prompt, const json& schema,
                                                                  const CodexCliRunOptions& options) const {
  // The effort is written into a TOML string, the model follows "--model".
  for (const auto& [name, value] :
       {std::pair{"model", std::optional<std::string>(options.model)}, std::pair{"effort", options.reasoning_effort}}) {
    // An absent effort is skipped. Failing at this point leaves nothing to clean up, as no
    // directory has been made yet.
    if (value && !settings::is_safe_tool_option_value(*value)) {
      return std::unexpected(
          CodexCliError::execution_failed(fmt::format("the {} must not start with \"-\" or contain a quote", name)));
    }
  }
  const fs::path base = options.working_directory ? *options.working_directory : codex_work_base_directory();
  std::error_code error;
  // Creates a missing base with its parents; one that already exists is not an error.
  fs::create_directories(base, error);
  if (error) return std::unexpected(CodexCliError::execution_failed(error.message()));
  // This local must outlive the child process and the reading of the answer, because its
  // destructor deletes both work files.
  auto directory = QV_TRY(WorkDirectory::create(base));
  const auto schema_path = work_file_path(directory.path(), "schema", "json");
  const auto output_path = work_file_path(directory.path(), "output", "txt");

  std::string schema_text;
  try {
    // dump throws on strings that are not valid UTF-8; the exception is turned into an error value
    // here.
    schema_text = schema.dump(2);
  } catch (const json::exception& failure) {
    return std::unexpected(
        CodexCliError::invalid_response(fmt::format("failed to serialize schema: {}", failure.what())));
  }
  // The schema has to be on disk before the tool starts, since the arguments carry just its path.
  QV_TRY(write_new_file(schema_path, schema_text));

  // A prompt too long for one argument is read by the tool from standard input ("-").
  const bool prompt_on_input = prompt.size() > kMaxPromptArgumentBytes;
  // The prompt travels one way only: at exactly kMaxPromptArgumentBytes it is still an argument,
  // and one byte more sends it to standard input.
  const auto args =
      codex_exec_args(prompt_on_input ? std::string("-") : prompt, options, directory.path(), schema_path, output_path);
  auto output = QV_TRY(execute(args, prompt_on_input ? std::optional<std::string>(prompt) : std::nullopt));
  // Exit code 0 does not prove that an answer was written, so a missing or unreadable file becomes
  // invalid_response.
  auto answer = read_answer_file(output_path);
  if (!answer) {
    return std::unexpected(CodexCliError::invalid_response("failed to read Codex CLI output file: " + answer.error()));
  }
  return CodexCliRunResult{std::move(*answer), std::move(output.stdout_text), std::move(output.stderr_text)};
}

// Only standard output is searched for the version; a successful run that prints nothing there is
// an invalid response.
CodexCliResult<CodexCliAvailability> CodexCliRunner::detect() const {
  auto output = QV_TRY(execute({"--version"}, std::nullopt, kCliProbeTimeout));
  auto version = first_non_empty_line(output.stdout_text);
  if (!version) return std::unexpected(CodexCliError::invalid_response("missing version output"));
  return CodexCliAvailability{std::move(output.program), std::move(*version)};
}

CodexCliResult<CodexCliAuthStatus> CodexCliRunner::auth_status() const {
  // The raw call is used so that a nonzero exit still yields a status to show instead of an error.
  auto output = QV_TRY(execute_raw({"login", "status"}, std::nullopt, kCliProbeTimeout));
  auto detail = first_non_empty_line(output.stdout_text);
  if (!detail) detail = first_non_empty_line(output.stderr_text);
  const auto combined = ascii_lower(output.stdout_text + "\n" + output.stderr_text);
  // The negative phrases are tested first because "not logged in" itself contains "logged in".
  // Output with none of the phrases counts as logged out.
  const bool logged_in =
      !contains_any(combined, {"not logged in", "logged out"}) && combined.find("logged in") != std::string::npos;
  return CodexCliAuthStatus{detail.value_or("Codex CLI login status is unavailable."), logged_in};
}

}  // namespace qv::llm
