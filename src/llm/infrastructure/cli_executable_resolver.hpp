#pragma once

// Turns the executable setting of a command-line provider (a path, a "~" path
// or a bare name) into an executable file, searching PATH and then the usual
// install directories, and builds the PATH its child process gets. Empty and
// relative PATH entries are dropped in both: they would make the lookup depend
// on the working directory.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::llm {

struct CliResolveError {
  enum class Kind { InvalidInput, NotFound };
  Kind kind;
  std::string message;
  friend bool operator==(const CliResolveError&, const CliResolveError&) = default;
};

template <class T>
using CliResolveResult = std::expected<T, CliResolveError>;

// The two variables the resolver reads; from_process() takes them from the environment.
struct CliSearchEnvironment {
  std::optional<std::string> path;
  std::optional<std::filesystem::path> home;
  static CliSearchEnvironment from_process();
};

// A regular file (symbolic links followed) with at least one execute bit.
bool is_executable_file(const std::filesystem::path& path);
// Keeps the first occurrence of each path, compared exactly.
std::vector<std::filesystem::path> dedupe_paths(std::vector<std::filesystem::path> paths);
// PATH (absolute entries), the fixed system directories, then the per-user tool directories.
std::vector<std::filesystem::path> executable_search_directories(const CliSearchEnvironment& environment);

CliResolveResult<std::filesystem::path> resolve_cli_executable(
    std::string_view requested, const CliSearchEnvironment& environment = CliSearchEnvironment::from_process());
// The executable's own directory first, then the search directories, joined with ":".
CliResolveResult<std::string> execution_path_for_resolved_executable(
    const std::filesystem::path& executable, const CliSearchEnvironment& environment = CliSearchEnvironment::from_process());

}  // namespace qv::llm
