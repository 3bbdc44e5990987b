/*
 * Builds small directory trees with real files and links, then asks the resolver to find a tool in
 * them. A CliSearchEnvironment carries the PATH text and an optional home directory, so each test
 * chooses both without changing the process environment. The same value drives the search order,
 * the lookup and the PATH built for a child process. The last test covers the shortening of
 * command output.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "llm/infrastructure/cli_executable_resolver.hpp"
#include "llm/infrastructure/command_output_preview.hpp"
#include "support/temp_dir.hpp"

namespace qv::llm {
namespace {

namespace fs = std::filesystem;

// The mode is set explicitly after the write, so the result does not depend on the umask. Parent
// directories come first, which lets one call create a nested tool path.
void make_file(const fs::path& path, fs::perms perms) {
  fs::create_directories(path.parent_path());
  test::write_file(path, "#!/bin/sh\n");
  fs::permissions(path, perms);
}

constexpr auto kOwnerExec = fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec;

TEST(CliExecutableResolver, RecognisesExecutableFiles) {
  test::TempDir dir;
  make_file(dir / "tool", kOwnerExec);
  make_file(dir / "plain", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(dir / "tool", dir / "link");
  // The target is not created, so the link itself exists but leads nowhere.
  fs::create_symlink(dir / "missing", dir / "dangling");
  EXPECT_TRUE(is_executable_file(dir / "tool"));
  EXPECT_TRUE(is_executable_file(dir / "link"));
  EXPECT_FALSE(is_executable_file(dir / "plain"));
  EXPECT_FALSE(is_executable_file(dir / "dangling"));
  // A directory usually has execute bits as well, so the mode alone must not decide.
  EXPECT_FALSE(is_executable_file(dir.path()));
}

TEST(CliExecutableResolver, ResolvesPathsHomePathsAndBareNames) {
  test::TempDir dir;
  const auto home = dir / "home";
  const auto on_path = dir / "path-bin";
  make_file(home / "bin/codex", kOwnerExec);
  make_file(on_path / "codex", kOwnerExec);
  make_file(home / ".local/bin/claude", kOwnerExec);
  fs::create_directories(home / ".nvm/versions/node/v20/bin");
  make_file(home / ".nvm/versions/node/v20/bin/node-tool", kOwnerExec);
  const CliSearchEnvironment environment{on_path.string(), home};

  EXPECT_EQ(resolve_cli_executable("  ~/bin/codex ", environment), home / "bin/codex");
  // A tilde path names one file, so a miss reports the expanded path and no search takes place.
  EXPECT_EQ(resolve_cli_executable("~/bin/absent", environment).error(),
            (CliResolveError{CliResolveError::Kind::NotFound, (home / "bin/absent").string() + " is not an executable file"}));
  // home/bin holds a codex too, but a bare name takes the one from the PATH directory.
  EXPECT_EQ(resolve_cli_executable("codex", environment), on_path / "codex");
  // Neither this directory nor the node one below is in PATH; both are reached through the home
  // directory.
  EXPECT_EQ(resolve_cli_executable("claude", environment), home / ".local/bin/claude");
  EXPECT_EQ(resolve_cli_executable("node-tool", environment), home / ".nvm/versions/node/v20/bin/node-tool");
  EXPECT_EQ(resolve_cli_executable("nothing-like-this", environment).error(),
            (CliResolveError{CliResolveError::Kind::NotFound,
                             "nothing-like-this was not found in PATH or common CLI locations"}));
  // Blank input is trimmed to nothing and refused as input, not reported as a tool that was not
  // found.
  EXPECT_EQ(resolve_cli_executable(" \t", environment).error(),
            (CliResolveError{CliResolveError::Kind::InvalidInput, "CLI executable path must not be empty"}));
  EXPECT_EQ(resolve_cli_executable("..", environment).error().kind, CliResolveError::Kind::InvalidInput);
}

TEST(CliExecutableResolver, WithoutHomeSearchesNoUserDirectoriesAndKeepsTheTilde) {
  const CliSearchEnvironment environment{"/usr/bin:/opt/homebrew/bin", std::nullopt};
  const auto directories = executable_search_directories(environment);
  // PATH entries come first in their own order, then the common locations. /opt/homebrew/bin
  // belongs to PATH here and is listed once, at its PATH position.
  const std::vector<fs::path> expected = {"/usr/bin",          "/opt/homebrew/bin", "/usr/local/bin",
                                          "/bin",              "/opt/homebrew/sbin", "/usr/local/sbin"};
  EXPECT_EQ(directories, expected);
  EXPECT_EQ(resolve_cli_executable("~", environment).error().message,
            "~ was not found in PATH or common CLI locations");
}

TEST(CliExecutableResolver, DropsEmptyAndRelativePathEntries) {
  test::TempDir dir;
  make_file(dir / "tool", kOwnerExec);
  // A relative entry would find the tool in the working directory.
  const auto previous = fs::current_path();
  // The working directory is shared by the whole process, so it is put back before the temporary
  // directory goes away.
  fs::current_path(dir.path());
  // Splitting at the colons gives "", "", ".", "relative/bin", "/usr/bin" and "". Five of the six
  // are dropped, which leaves /usr/bin in front.
  const CliSearchEnvironment environment{"::.:relative/bin:/usr/bin:", std::nullopt};
  const auto found = resolve_cli_executable("tool", environment);
  fs::current_path(previous);
  EXPECT_FALSE(found);
  EXPECT_EQ(executable_search_directories(environment).front(), fs::path("/usr/bin"));
}

TEST(CliExecutableResolver, TheChildPathStartsWithTheExecutablesDirectory) {
  const CliSearchEnvironment environment{"/usr/bin:/opt/homebrew/bin:", fs::path("/home/a")};
  auto path = execution_path_for_resolved_executable("/opt/homebrew/bin/claude", environment);
  ASSERT_TRUE(path);
  // /opt/homebrew/bin moves from second place to first and is not repeated. The test compares a
  // prefix because more home directories may follow.
  EXPECT_TRUE(path->starts_with("/opt/homebrew/bin:/usr/bin:/usr/local/bin:/bin:/opt/homebrew/sbin:/usr/local/sbin:"
                                "/home/a/.local/bin:"))
      << *path;
  // A colon separates PATH entries, so a directory with a colon in its name cannot be written into
  // one.
  auto refused = execution_path_for_resolved_executable("/odd:dir/claude", environment);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("failed to build CLI execution PATH: "));
  // The first occurrence keeps its place, and paths are compared as written: "/a/" is not folded
  // into "/a".
  EXPECT_EQ(dedupe_paths({"/a", "/b", "/a", "/a/"}), (std::vector<fs::path>{"/a", "/b", "/a/"}));
}

TEST(CommandOutputPreview, EscapesLineFeedsAndShortensLongTextsByCharacters) {
  EXPECT_EQ(preview_command_output(""), "-");
  EXPECT_EQ(preview_command_output("a\nb\r\n"), "a\\nb\r\\n");
  const std::string exact(1200, 'x');
  EXPECT_EQ(preview_command_output(exact), exact);
  // 600 + 5 + 599 + 1 = 1205 characters, five over the 1200 that pass whole. Counting bytes would
  // report 10 omitted.
  std::string long_text = std::string(600, 'a');
  for (int i = 0; i < 5; ++i) long_text += "\xc3\xa9";  // five two-byte characters in the middle
  long_text += std::string(599, 'b') + "\n";
  const auto preview = preview_command_output(long_text);
  EXPECT_EQ(preview, std::string(600, 'a') + "...[5 chars omitted]..." + std::string(599, 'b') + "\\n");
}

}  // namespace
}  // namespace qv::llm
