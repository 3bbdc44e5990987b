#include "shared/infrastructure/child_process.hpp"

#include <sys/wait.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace qv::shared {
namespace {

ChildProcessCommand shell(std::string script) {
  ChildProcessCommand command;
  command.program = "/bin/sh";
  command.arguments = {"-c", std::move(script)};
  return command;
}

// No child of this test process is left unreaped.
bool no_children_left() {
  // WNOWAIT looks without reaping, so a child nobody waited for stays visible.
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
}

TEST(ChildProcess, BothOutputsAreDrainedTogetherSoALargeWriterNeverBlocks) {
  // 1 MiB to each stream, far past a pipe's buffer, interleaved.
  auto output = run_child_process(
      shell("i=0; while [ $i -lt 16 ]; do head -c 65536 /dev/zero; head -c 65536 /dev/zero >&2; i=$((i+1)); done"));
  ASSERT_TRUE(output) << output.error().message;
  EXPECT_EQ(output->standard_output.size(), 1u << 20);
  EXPECT_EQ(output->standard_error.size(), 1u << 20);
  EXPECT_EQ(output->exit_code, 0);
  EXPECT_TRUE(no_children_left());
}

TEST(ChildProcess, StandardInputIsTheNullDeviceOrTheGivenText) {
  auto nothing = run_child_process(shell("wc -c"));
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->standard_output, "0\n");

  auto command = shell("cat");
  command.standard_input = std::string(3 << 20, 'x');  // larger than any pipe buffer
  auto echoed = run_child_process(command);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->standard_output.size(), 3u << 20);

  // A child that stops reading early does not take the program down with SIGPIPE.
  auto early = shell("head -c 1 >/dev/null; exit 4");
  early.standard_input = std::string(3 << 20, 'y');
  auto stopped = run_child_process(early);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->exit_code, 4);
  EXPECT_TRUE(no_children_left());
}

TEST(ChildProcess, ExitCodesSignalsAndTheEnvironment) {
  auto failed = run_child_process(shell("echo out; exit 3"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->exit_code, 3);
  EXPECT_EQ(failed->standard_output, "out\n");

  auto killed = run_child_process(shell("kill -9 $$"));
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->exit_code, std::nullopt);

  ::setenv("QV_CHILD_PROCESS_PROBE", "kept", 1);
  ::setenv("QV_CHILD_PROCESS_OVERRIDDEN", "inherited", 1);
  ::setenv("QV_CHILD_PROCESS_OVERRIDDEN_TOO", "also kept", 1);
  auto command = shell(
      "printf '%s|%s|%s|%s' \"$PATH\" \"$QV_CHILD_PROCESS_PROBE\" \"$QV_CHILD_PROCESS_OVERRIDDEN\" "
      "\"$QV_CHILD_PROCESS_OVERRIDDEN_TOO\"; env | grep -c '^QV_CHILD_PROCESS_OVERRIDDEN='");
  command.path_variable = "/opt/tool/bin:/usr/bin:/bin";
  command.environment_overrides = {{"QV_CHILD_PROCESS_OVERRIDDEN", "set"}};
  auto environment = run_child_process(command);
  ::unsetenv("QV_CHILD_PROCESS_PROBE");
  ::unsetenv("QV_CHILD_PROCESS_OVERRIDDEN");
  ::unsetenv("QV_CHILD_PROCESS_OVERRIDDEN_TOO");
  ASSERT_TRUE(environment);
  // An override replaces the inherited variable once and leaves a longer name alone.
  EXPECT_EQ(environment->standard_output, "/opt/tool/bin:/usr/bin:/bin|kept|set|also kept1\n");
}

TEST(ChildProcess, StartsInTheGivenDirectoryOrNotAtAll) {
  auto command = shell("pwd");
  command.working_directory = "/usr";
  auto moved = run_child_process(command);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->standard_output, "/usr\n");

  command.working_directory = "/nonexistent/directory";
  auto refused = run_child_process(command);
  ASSERT_FALSE(refused) << "a directory that cannot be entered never runs the program elsewhere";
  EXPECT_EQ(refused.error().kind, ProcessError::Kind::NotFound);
  EXPECT_TRUE(no_children_left());
}

TEST(ChildProcess, AMissingProgramIsNotFoundAndAnOverlongArgumentIsRefused) {
  ChildProcessCommand missing;
  missing.program = "/nonexistent/tool";
  auto started = run_child_process(missing);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, ProcessError::Kind::NotFound);
  EXPECT_NE(started.error().message.find("os error 2"), std::string::npos);

  auto command = shell("true");
  command.arguments.push_back(std::string(200 * 1024, 'a'));
  auto refused = run_child_process(command);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ProcessError::Kind::InvalidInput);
  EXPECT_TRUE(no_children_left());
}

TEST(ChildProcess, AChildPastItsTimeIsKilledAndReaped) {
  auto command = shell("exec sleep 30");
  command.timeout = std::chrono::milliseconds(100);
  const auto started = std::chrono::steady_clock::now();
  auto output = run_child_process(command);
  ASSERT_TRUE(output);
  EXPECT_TRUE(output->timed_out);
  EXPECT_EQ(output->exit_code, std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_TRUE(no_children_left());
}

}  // namespace
}  // namespace qv::shared
