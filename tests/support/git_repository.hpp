#pragma once

// git for the git sync tests: the real program, run in a directory, with the
// machine's system and global configuration kept out, and a bare repository
// under a temporary directory as the remote.

#include <filesystem>
#include <string>
#include <vector>

#include "shared/infrastructure/child_process.hpp"

namespace qv::test {

// The git executable, or an empty path when it is not installed.
std::filesystem::path git_executable();

// Makes every git the test process starts read only the repository's own
// configuration (no system or user files), so a machine's settings (a default
// branch name, hooks, signing) cannot change what the tests see.
void isolate_git_configuration();

struct GitOutput {
  int exit_code = -1;
  std::string standard_output;
  std::string standard_error;
};

// Runs git with these arguments in the directory; a git that cannot start fails the test.
GitOutput git_in(const std::filesystem::path& directory, const std::vector<std::string>& arguments);
// The trimmed standard output of a git command expected to succeed.
std::string git_text(const std::filesystem::path& directory, const std::vector<std::string>& arguments);

// A bare repository at the path, made with "git init --bare".
void make_bare_repository(const std::filesystem::path& path);

// Commit subjects of the remote's branch, newest first; none when it has no such branch.
std::vector<std::string> remote_log(const std::filesystem::path& bare, const std::string& branch = "main");
// The files of the remote branch's last commit.
std::vector<std::string> remote_files(const std::filesystem::path& bare, const std::string& branch = "main");

}  // namespace qv::test
