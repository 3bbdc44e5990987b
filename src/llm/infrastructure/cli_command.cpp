/*
 * Prepares child-process commands for command-line model tools and words the errors and debug
 * texts around them. A command is resolved first and then given its input, environment and limits.
 * The text helpers keep no state; the error formatter passes its text through the quoting
 * function, so a message stays on one line.
 */
#include "llm/infrastructure/cli_command.hpp"

#include <fmt/format.h>

#include "shared/domain/result.hpp"
#include "shared/infrastructure/executable_resolver.hpp"

namespace qv::llm {

shared::ProcessResult<shared::ChildProcessCommand> prepare_cli_command(std::string_view program,
                                                                       std::vector<std::string> arguments,
                                                                       std::optional<std::string> standard_input) {
  auto command = QV_TRY(shared::command_for_executable(program, std::move(arguments)));
  command.standard_input = std::move(standard_input);
  command.environment = shared::ChildEnvironmentKind::ModelTool;
  // Callers that need another timeout must overwrite this field on the returned command.
  command.timeout = kCliRunTimeout;
  command.output_limit = kCliOutputLimit;
  return command;
}

// The cast drops fractions of a second: 1500 ms is reported as 1 s.
shared::ProcessError cli_timeout_error(std::chrono::milliseconds timeout) {
  return shared::ProcessError{shared::ProcessError::Kind::Other,
                              fmt::format("the tool did not finish within {} s and was stopped",
                                          std::chrono::duration_cast<std::chrono::seconds>(timeout).count())};
}

shared::ProcessError cli_output_limit_error() {
  return shared::ProcessError{
      shared::ProcessError::Kind::Other,
      fmt::format("the tool's output exceeds {} MiB and the run was stopped", kCliOutputLimit >> 20)};
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    // Bytes outside A to Z stay as they are, so multi-byte UTF-8 survives and the length never
    // changes.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Matching is case-sensitive; an empty list gives false, an empty needle matches every text.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (const auto needle : needles) {
    if (text.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

std::string debug_exit_status(std::optional<std::int32_t> code) {
  return code ? fmt::format("Some({})", *code) : std::string("None");
}

std::string cli_error_debug(int variant, std::string_view text) {
  // The order must match ClaudeCodeCliError::Kind, since variant indexes this array unchecked and
  // must be 0 to 3.
  constexpr std::string_view kNames[] = {"NotInstalled", "AuthenticationRequired", "ExecutionFailed",
                                         "InvalidResponse"};
  return fmt::format("{} {{ {}: {} }}", kNames[variant], variant == 0 ? "executable" : "detail", debug_quoted(text));
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the control test below.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", byte);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace qv::llm
