#pragma once

// The child-process command of a command-line provider: the configured
// executable text resolved to a file, the child's PATH made from the
// resolver's directories, and the rest left to the kernel's process helper.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/infrastructure/child_process.hpp"

namespace qv::llm {

// The largest prompt we pass as one command-line argument. Linux refuses a
// single argument over 128 KiB, and an extraction prompt lists every existing
// concept, so a longer prompt goes to the tool's standard input instead.
inline constexpr std::size_t kMaxPromptArgumentBytes = 100 * 1024;

// Resolves program (a bare name or a path) and sets the child's PATH. A program
// that is not found gives the kind NotFound; other resolver failures InvalidInput.
shared::ProcessResult<shared::ChildProcessCommand> prepare_cli_command(std::string_view program,
                                                                       std::vector<std::string> arguments,
                                                                       std::optional<std::string> standard_input);

// A Rust-style debug string: the text in double quotes with quotes,
// backslashes and control characters escaped.
std::string debug_quoted(std::string_view text);

}  // namespace qv::llm
