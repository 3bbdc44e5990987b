#pragma once

// Finds the programs the kernel's child helper starts. A configured executable
// (a command-line model tool's setting: a path, a "~" path or a bare name) is
// looked for in PATH and then the usual install directories, with the PATH its
// child process gets; a plain tool (ffmpeg, whisper-cli) only in PATH. Empty
// and relative PATH entries are dropped everywhere: they would make the lookup
// depend on the working directory.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/infrastructure/child_process.hpp"

namespace qv::shared {

struct ExecutableResolveError {
  enum class Kind { InvalidInput, NotFound };
  Kind kind;
  std::string message;
  friend bool operator==(const ExecutableResolveError&, const ExecutableResolveError&) = default;
};

template <class T>
using ExecutableResolveResult = std::expected<T, ExecutableResolveError>;

// The two variables the resolver reads; from_process() takes them from the environment.
struct ExecutableSearchEnvironment {
  std::optional<std::string> path;
  std::optional<std::filesystem::path> home;
  static ExecutableSearchEnvironment from_process();
};

// A regular file (symbolic links followed) with at least one execute bit.
bool is_executable_file(const std::filesystem::path& path);
// Keeps the first occurrence of each path, compared exactly.
std::vector<std::filesystem::path> dedupe_paths(std::vector<std::filesystem::path> paths);
// PATH (absolute entries), the fixed system directories, then the per-user tool directories.
std::vector<std::filesystem::path> executable_search_directories(const ExecutableSearchEnvironment& environment);

ExecutableResolveResult<std::filesystem::path> resolve_executable(
    std::string_view requested,
    const ExecutableSearchEnvironment& environment = ExecutableSearchEnvironment::from_process());
// The first executable file named name (a bare file name) in the absolute
// entries of PATH; none when there is none or name is not a bare name.
std::optional<std::filesystem::path> find_executable_on_path(std::string_view name,
                                                             const ExecutableSearchEnvironment& environment);

// The executable's own directory first, then the search directories, joined with ":".
ExecutableResolveResult<std::string> execution_path_for_resolved_executable(
    const std::filesystem::path& executable,
    const ExecutableSearchEnvironment& environment = ExecutableSearchEnvironment::from_process());

// The child-process command of a configured executable: the program resolved
// as above and the child's PATH made from the search directories. Not found
// gives the process error kind NotFound, other resolver failures InvalidInput.
ProcessResult<ChildProcessCommand> command_for_executable(
    std::string_view requested, std::vector<std::string> arguments,
    const ExecutableSearchEnvironment& environment = ExecutableSearchEnvironment::from_process());

}  // namespace qv::shared
