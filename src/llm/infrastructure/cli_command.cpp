#include "llm/infrastructure/cli_command.hpp"

#include <fmt/format.h>

#include "llm/infrastructure/cli_executable_resolver.hpp"

namespace qv::llm {

namespace {

shared::ProcessError from_resolver(CliResolveError error) {
  const auto kind = error.kind == CliResolveError::Kind::NotFound ? shared::ProcessError::Kind::NotFound
                                                                  : shared::ProcessError::Kind::InvalidInput;
  return shared::ProcessError{kind, std::move(error.message)};
}

}  // namespace

shared::ProcessResult<shared::ChildProcessCommand> prepare_cli_command(std::string_view program,
                                                                       std::vector<std::string> arguments,
                                                                       std::optional<std::string> standard_input) {
  const auto environment = CliSearchEnvironment::from_process();
  auto resolved = resolve_cli_executable(program, environment);
  if (!resolved) return std::unexpected(from_resolver(std::move(resolved).error()));
  auto path = execution_path_for_resolved_executable(*resolved, environment);
  if (!path) return std::unexpected(from_resolver(std::move(path).error()));
  shared::ChildProcessCommand command;
  command.program = std::move(*resolved);
  command.arguments = std::move(arguments);
  command.path_variable = std::move(*path);
  command.standard_input = std::move(standard_input);
  return command;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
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
