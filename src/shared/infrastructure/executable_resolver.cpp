/*
 * Turns a configured program name or path into an executable file and builds the PATH its child
 * process gets. command_for_executable runs the chain: resolve_executable finds the file, then
 * execution_path_for_resolved_executable joins its directory with the search directories. Both
 * draw on executable_search_directories, so a bare name is searched in the directories the child
 * will also see. find_executable_on_path is the narrower lookup and reads PATH alone. The
 * environment is passed in as a value, and results depend on it and on the file system.
 */
#include "shared/infrastructure/executable_resolver.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <set>
#include <system_error>

#include "shared/domain/unicode.hpp"

namespace qv::shared {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFixedDirectories[] = {"/opt/homebrew/bin",  "/usr/local/bin", "/usr/bin", "/bin",
                                             "/opt/homebrew/sbin", "/usr/local/sbin"};
constexpr const char* kUserDirectories[] = {".local/bin",  ".cargo/bin", ".volta/bin",
                                            ".asdf/shims", ".bun/bin",   ".nvm/current/bin"};

ExecutableResolveError invalid_input(std::string message) {
  return {ExecutableResolveError::Kind::InvalidInput, std::move(message)};
}
ExecutableResolveError not_found(std::string message) {
  return {ExecutableResolveError::Kind::NotFound, std::move(message)};
}

}  // namespace

ExecutableSearchEnvironment ExecutableSearchEnvironment::from_process() {
  ExecutableSearchEnvironment environment;
  // An unset variable leaves its optional empty: without PATH no entries are searched, without
  // HOME the per-user directories are left out.
  if (const char* path = std::getenv("PATH")) environment.path = path;
  if (const char* home = std::getenv("HOME")) environment.home = fs::path(home);
  return environment;
}

bool is_executable_file(const fs::path& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return false;
  // Directories usually carry execute bits too, hence the regular-file test. One bit of the three
  // is enough, whoever it belongs to: mode 0644 fails, 0744 passes.
  return S_ISREG(info.st_mode) && (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

// Order matters because earlier directories win the search. Comparison is by text, so "/usr/bin"
// and "/usr/bin/" both stay.
std::vector<fs::path> dedupe_paths(std::vector<fs::path> paths) {
  std::set<fs::path::string_type> seen;
  std::vector<fs::path> out;
  for (auto& path : paths) {
    if (seen.insert(path.native()).second) out.push_back(std::move(path));
  }
  return out;
}

namespace {

// Splits at colons and keeps entries that start with a slash: "/usr/bin::tools:/bin" gives
// "/usr/bin" and "/bin". The last entry has no colon after it, so the loop ends only after that
// entry has been handled.
std::vector<fs::path> absolute_path_entries(const std::optional<std::string>& path) {
  std::vector<fs::path> directories;
  if (!path) return directories;
  std::string_view rest = *path;
  for (;;) {
    const auto colon = rest.find(':');
    const auto entry = rest.substr(0, colon);
    if (!entry.empty() && entry.front() == '/') directories.emplace_back(entry);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return directories;
}

}  // namespace

std::optional<fs::path> find_executable_on_path(std::string_view name, const ExecutableSearchEnvironment& environment) {
  // A slash in the name would let the join below leave the PATH directory, or replace it when the
  // name is absolute.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) return std::nullopt;
  for (const auto& directory : absolute_path_entries(environment.path)) {
    auto candidate = directory / std::string(name);
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::vector<fs::path> executable_search_directories(const ExecutableSearchEnvironment& environment) {
  std::vector<fs::path> directories = absolute_path_entries(environment.path);
  for (const char* directory : kFixedDirectories) directories.emplace_back(directory);
  if (environment.home) {
    for (const char* directory : kUserDirectories) directories.push_back(*environment.home / directory);
    std::error_code error;
    // The error_code overload makes a missing directory an ordinary case: the error is set and the
    // loop is skipped.
    fs::directory_iterator versions(*environment.home / ".nvm/versions/node", error);
    if (!error) {
      // Versions are added in the order the iterator yields them, which the standard leaves
      // unspecified.
      for (auto it = versions; it != fs::directory_iterator(); it.increment(error)) {
        if (error) break;
        const auto bin = it->path() / "bin";
        std::error_code is_dir_error;
        if (fs::is_directory(bin, is_dir_error)) directories.push_back(bin);
      }
    }
  }
  return dedupe_paths(std::move(directories));
}

ExecutableResolveResult<fs::path> resolve_executable(std::string_view requested,
                                                     const ExecutableSearchEnvironment& environment) {
  const std::string trimmed(trim_white_space(requested));
  if (trimmed.empty()) return std::unexpected(invalid_input("CLI executable path must not be empty"));
  std::string expanded = trimmed;
  // Only "~" alone or a leading "~/" is expanded: with home "/home/u", "~/bin/tool" becomes
  // "/home/u/bin/tool". Without a home the tilde stays as typed.
  if (environment.home) {
    if (trimmed == "~") {
      expanded = environment.home->string();
    } else if (trimmed.starts_with("~/")) {
      expanded = (*environment.home / trimmed.substr(2)).string();
    }
  }
  // A slash or backslash anywhere marks a path, which is tested as it stands and never falls back
  // to the search directories.
  const bool path_like =
      (!expanded.empty() && expanded.front() == '/') || expanded.find_first_of("/\\") != std::string::npos;
  if (path_like) {
    if (is_executable_file(expanded)) return fs::path(expanded);
    return std::unexpected(not_found(expanded + " is not an executable file"));
  }
  // No separator is left at this point, so this is the whole trimmed text; "." and ".." would name
  // directories.
  const auto name = fs::path(trimmed).filename();
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(invalid_input("CLI executable name must be a valid file name"));
  }
  for (const auto& directory : executable_search_directories(environment)) {
    const auto candidate = directory / name;
    if (is_executable_file(candidate)) return candidate;
  }
  return std::unexpected(not_found(trimmed + " was not found in PATH or common CLI locations"));
}

ExecutableResolveResult<std::string> execution_path_for_resolved_executable(
    const fs::path& executable, const ExecutableSearchEnvironment& environment) {
  std::vector<fs::path> directories;
  // A relative program path adds no directory of its own, which keeps relative entries from this
  // source out of the child's PATH.
  if (executable.has_parent_path() && executable.parent_path().is_absolute()) {
    directories.push_back(executable.parent_path());
  }
  for (auto& directory : executable_search_directories(environment)) directories.push_back(std::move(directory));
  std::string joined;
  // Removing duplicates after the join keeps the program's directory in front: for "/usr/bin/tool"
  // and PATH "/bin:/usr/bin" the result starts "/usr/bin:/bin".
  for (const auto& directory : dedupe_paths(std::move(directories))) {
    // PATH has no escape for its separator: "/opt/a:b" would be read as "/opt/a" and "b". Entries
    // split from PATH cannot contain one, but the program's directory or the home can.
    if (directory.native().find(':') != std::string::npos) {
      return std::unexpected(invalid_input("failed to build CLI execution PATH: path segment contains separator `:`"));
    }
    if (!joined.empty()) joined += ':';
    joined += directory.native();
  }
  return joined;
}

namespace {

ProcessError process_error_from_resolve(ExecutableResolveError error) {
  const auto kind = error.kind == ExecutableResolveError::Kind::NotFound ? ProcessError::Kind::NotFound
                                                                         : ProcessError::Kind::InvalidInput;
  return ProcessError{kind, std::move(error.message)};
}

}  // namespace

ProcessResult<ChildProcessCommand> command_for_executable(std::string_view requested,
                                                          std::vector<std::string> arguments,
                                                          const ExecutableSearchEnvironment& environment) {
  auto resolved = resolve_executable(requested, environment);
  if (!resolved) return std::unexpected(process_error_from_resolve(std::move(resolved).error()));
  // Needs the resolved path intact, so it runs before that path is moved into the command.
  auto path = execution_path_for_resolved_executable(*resolved, environment);
  if (!path) return std::unexpected(process_error_from_resolve(std::move(path).error()));
  ChildProcessCommand command;
  command.program = std::move(*resolved);
  command.arguments = std::move(arguments);
  command.path_variable = std::move(*path);
  return command;
}

}  // namespace qv::shared
