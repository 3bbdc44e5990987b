#pragma once

// The child-process command of a command-line provider: the configured
// executable text resolved to a file, the child's PATH made from the
// resolver's directories, and the rest left to the kernel's process helper.

#include <chrono>
#include <cstdint>
#include <initializer_list>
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

// How long a tool may take: a version or login probe, and a whole run (the
// request limit of a provider call).
inline constexpr std::chrono::milliseconds kCliProbeTimeout = std::chrono::seconds(10);
inline constexpr std::chrono::milliseconds kCliRunTimeout = std::chrono::minutes(10);
// The most a tool may write to one output, and the longest streamed line.
inline constexpr std::size_t kCliOutputLimit = std::size_t{16} << 20;

// The process errors of a tool stopped at its deadline or at the output cap.
shared::ProcessError cli_timeout_error(std::chrono::milliseconds timeout);
shared::ProcessError cli_output_limit_error();

// Resolves program (a bare name or a path) and sets the child's PATH. A program
// that is not found gives the kind NotFound; other resolver failures InvalidInput.
// The child gets a model tool's environment and the run's deadline and output cap.
shared::ProcessResult<shared::ChildProcessCommand> prepare_cli_command(std::string_view program,
                                                                       std::vector<std::string> arguments,
                                                                       std::optional<std::string> standard_input);

// Lower-cases the ASCII letters only, so that markers match the tools' texts
// without touching other characters.
std::string ascii_lower(std::string_view text);
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles);
// An optional exit code as the diagnostic texts write it: "Some(2)" or "None".
std::string debug_exit_status(std::optional<std::int32_t> code);
// The debug form of a runner error: `Variant { field: "text" }`; field is
// "executable" for the first variant (a tool that is not installed), else "detail".
std::string cli_error_debug(int variant, std::string_view text);

// A Rust-style debug string: the text in double quotes with quotes,
// backslashes and control characters escaped.
std::string debug_quoted(std::string_view text);

}  // namespace qv::llm
