/*
 * Checks how a command name or path becomes an executable file, which directories are searched and
 * in what order, and which PATH a child process is given. The searches take PATH and the home
 * directory from an environment value built in each test, not from the process, and the tests lay
 * out small trees of stub scripts in temporary directories. A general lookup adds common install
 * locations to PATH, while the lookup for plain tools keeps to PATH alone.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "shared/infrastructure/executable_resolver.hpp"
#include "support/temp_dir.hpp"

namespace qv::shared {
namespace {

namespace fs = std::filesystem;

// Permissions are set after the write and replace the old ones, so the umask has no say in whether
// the file is executable.
void make_file(const fs::path& path, fs::perms perms) {
  fs::create_directories(path.parent_path());
  test::write_file(path, "#!/bin/sh\n");
  fs::permissions(path, perms);
}

constexpr auto kOwnerExec = fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec;

TEST(ExecutableResolver, RecognisesExecutableFiles) {
  test::TempDir dir;
  make_file(dir / "tool", kOwnerExec);
  make_file(dir / "plain", fs::perms::owner_read | fs::perms::owner_write);
  // Links are judged by what they point to: the one to the tool counts, the dangling one does not.
  fs::create_symlink(dir / "tool", dir / "link");
  fs::create_symlink(dir / "missing", dir / "dangling");
  EXPECT_TRUE(is_executable_file(dir / "tool"));
  EXPECT_TRUE(is_executable_file(dir / "link"));
  EXPECT_FALSE(is_executable_file(dir / "plain"));
  EXPECT_FALSE(is_executable_file(dir / "dangling"));
  // A directory normally carries execute bits as well, so checking the bits without the file type
  // would accept it.
  EXPECT_FALSE(is_executable_file(dir.path()));
}

TEST(ExecutableResolver, ResolvesPathsHomePathsAndBareNames) {
  test::TempDir dir;
  const auto home = dir / "home";
  const auto on_path = dir / "path-bin";
  make_file(home / "bin/codex", kOwnerExec);
  make_file(on_path / "codex", kOwnerExec);
  make_file(home / ".local/bin/claude", kOwnerExec);
  fs::create_directories(home / ".nvm/versions/node/v20/bin");
  make_file(home / ".nvm/versions/node/v20/bin/node-tool", kOwnerExec);
  const ExecutableSearchEnvironment environment{on_path.string(), home};

  // Surrounding blanks are trimmed and the tilde becomes the home of the given environment.
  EXPECT_EQ(resolve_executable("  ~/bin/codex ", environment), home / "bin/codex");
  EXPECT_EQ(resolve_executable("~/bin/absent", environment).error(),
            (ExecutableResolveError{ExecutableResolveError::Kind::NotFound,
                                    (home / "bin/absent").string() + " is not an executable file"}));
  // Another codex lies in the home's bin directory, but a bare name finds the one on PATH.
  EXPECT_EQ(resolve_executable("codex", environment), on_path / "codex");
  EXPECT_EQ(resolve_executable("claude", environment), home / ".local/bin/claude");
  EXPECT_EQ(resolve_executable("node-tool", environment), home / ".nvm/versions/node/v20/bin/node-tool");
  EXPECT_EQ(resolve_executable("nothing-like-this", environment).error(),
            (ExecutableResolveError{ExecutableResolveError::Kind::NotFound,
                                    "nothing-like-this was not found in PATH or common CLI locations"}));
  EXPECT_EQ(
      resolve_executable(" \t", environment).error(),
      (ExecutableResolveError{ExecutableResolveError::Kind::InvalidInput, "CLI executable path must not be empty"}));
  // A bare ".." names a directory, so it is refused as input and not reported as not found.
  EXPECT_EQ(resolve_executable("..", environment).error().kind, ExecutableResolveError::Kind::InvalidInput);
}

TEST(ExecutableResolver, WithoutHomeSearchesNoUserDirectoriesAndKeepsTheTilde) {
  const ExecutableSearchEnvironment environment{"/usr/bin:/opt/homebrew/bin", std::nullopt};
  const auto directories = executable_search_directories(environment);
  // PATH entries come first in their own order, then the common locations that are not yet listed;
  // /usr/bin and /opt/homebrew/bin are therefore not repeated.
  const std::vector<fs::path> expected = {"/usr/bin", "/opt/homebrew/bin",  "/usr/local/bin",
                                          "/bin",     "/opt/homebrew/sbin", "/usr/local/sbin"};
  EXPECT_EQ(directories, expected);
  EXPECT_EQ(resolve_executable("~", environment).error().message, "~ was not found in PATH or common CLI locations");
}

TEST(ExecutableResolver, DropsEmptyAndRelativePathEntries) {
  test::TempDir dir;
  make_file(dir / "tool", kOwnerExec);
  // A relative entry would find the tool in the working directory.
  const auto previous = fs::current_path();
  // The working directory belongs to the whole process, so it is put back before the checks and
  // before the temporary directory goes away.
  fs::current_path(dir.path());
  // Splits into empty entries, ".", "relative/bin" and "/usr/bin"; only the last is absolute and
  // kept.
  const ExecutableSearchEnvironment environment{"::.:relative/bin:/usr/bin:", std::nullopt};
  const auto found = resolve_executable("tool", environment);
  fs::current_path(previous);
  EXPECT_FALSE(found);
  EXPECT_EQ(executable_search_directories(environment).front(), fs::path("/usr/bin"));
}

TEST(ExecutableResolver, TheChildPathStartsWithTheExecutablesDirectory) {
  const ExecutableSearchEnvironment environment{"/usr/bin:/opt/homebrew/bin:", fs::path("/home/a")};
  // /opt/homebrew/bin moves from second place to the front and does not appear again further on.
  auto path = execution_path_for_resolved_executable("/opt/homebrew/bin/claude", environment);
  ASSERT_TRUE(path);
  EXPECT_TRUE(
      path->starts_with("/opt/homebrew/bin:/usr/bin:/usr/local/bin:/bin:/opt/homebrew/sbin:/usr/local/sbin:"
                        "/home/a/.local/bin:"))
      << *path;
  // A colon separates PATH entries, so a directory with one in its name cannot be expressed and
  // gives an error.
  auto refused = execution_path_for_resolved_executable("/odd:dir/claude", environment);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("failed to build CLI execution PATH: "));
  // Paths are compared as written: the second "/a" goes, "/a/" stays, and first occurrences keep
  // their order.
  EXPECT_EQ(dedupe_paths({"/a", "/b", "/a", "/a/"}), (std::vector<fs::path>{"/a", "/b", "/a/"}));
}

}  // namespace
}  // namespace qv::shared

namespace qv::shared {
namespace {

TEST(ExecutableResolver, PlainToolsAreLookedForInPathOnly) {
  test::TempDir dir;
  const auto tool = dir / "bin" / "ffmpeg";
  std::filesystem::create_directories(tool.parent_path());
  test::write_file(tool, "#!/bin/sh\n");
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  test::write_file(dir / "plain" / "ffmpeg", "not executable");
  // The empty and relative entries are skipped, and the file in "plain" lacks the execute bit, so
  // the search goes on to the last entry.
  const ExecutableSearchEnvironment environment{":relative:" + (dir / "plain").string() + ":" + (dir / "bin").string(),
                                                std::nullopt};
  EXPECT_EQ(find_executable_on_path("ffmpeg", environment), tool);
  // Only a bare file name is looked up; anything with a slash is refused, even an absolute path.
  for (const char* name : {"", ".", "..", "bin/ffmpeg", "/usr/bin/ffmpeg"}) {
    EXPECT_EQ(find_executable_on_path(name, environment), std::nullopt) << name;
  }
  // Without a PATH there is nothing to search, since no common locations are added here.
  EXPECT_EQ(find_executable_on_path("ffmpeg", ExecutableSearchEnvironment{std::nullopt, std::nullopt}), std::nullopt);
}

}  // namespace
}  // namespace qv::shared
