/*
 * Runs the installed git as a child process and turns the result into exit codes, trimmed text or
 * lists of lines. Commands go through git_in; git_text adds the expectation of exit code 0, and
 * the two remote queries share a helper that looks for the branch before asking about it. A git
 * that does not start or exits unexpectedly is recorded as a non-fatal GoogleTest failure, so the
 * caller goes on with the value it gets back.
 */
#include "support/git_repository.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

namespace qv::test {

namespace fs = std::filesystem;

fs::path git_executable() {
  for (const char* candidate : {"/usr/bin/git", "/usr/local/bin/git", "/bin/git"}) {
    // The error_code overload returns false for a missing candidate instead of throwing, so the
    // loop moves on to the next path.
    std::error_code error;
    if (fs::is_regular_file(candidate, error)) return candidate;
  }
  return {};
}

void isolate_git_configuration() {
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
}

GitOutput git_in(const fs::path& directory, const std::vector<std::string>& arguments) {
  shared::ChildProcessCommand command;
  command.program = git_executable();
  command.arguments = arguments;
  command.working_directory = directory;
  // The test's own git keeps the machine's configuration out as the program's does not need to.
  command.environment = shared::ChildEnvironmentKind::Git;
  // Set again for each child, so that git_in does not depend on isolate_git_configuration having
  // been called.
  command.environment_overrides = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}};
  auto output = shared::run_child_process(command);
  if (!output) {
    ADD_FAILURE() << "git did not start: " << output.error().message;
    return {};
  }
  // A child without an exit code gives -1, which git_text reports as a failure like any other
  // nonzero code.
  return {output->exit_code.value_or(-1), std::move(output->standard_output), std::move(output->standard_error)};
}

std::string git_text(const fs::path& directory, const std::vector<std::string>& arguments) {
  auto output = git_in(directory, arguments);
  EXPECT_EQ(output.exit_code, 0) << output.standard_error;
  auto text = std::move(output.standard_output);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

void make_bare_repository(const fs::path& path) {
  fs::create_directories(path);
  git_text(path, {"init", "--bare", "--quiet"});
}

namespace {
std::vector<std::string> lines_of_remote(const fs::path& bare, std::vector<std::string> arguments,
                                         const std::string& branch) {
  // Asked through git_in because a nonzero exit is an answer here; git_text would record a test
  // failure for a branch that nobody has pushed yet.
  if (git_in(bare, {"rev-parse", "--verify", "--quiet", "refs/heads/" + branch}).exit_code != 0) return {};
  arguments.push_back("refs/heads/" + branch);
  std::istringstream text(git_text(bare, arguments));
  std::vector<std::string> lines;
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}
}  // namespace

std::vector<std::string> remote_log(const fs::path& bare, const std::string& branch) {
  return lines_of_remote(bare, {"log", "--format=%s"}, branch);
}

std::vector<std::string> remote_files(const fs::path& bare, const std::string& branch) {
  return lines_of_remote(bare, {"ls-tree", "-r", "--name-only"}, branch);
}

}  // namespace qv::test
