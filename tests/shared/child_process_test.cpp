/*
 * Runs real shell commands through run_child_process and checks what comes back: both outputs, the
 * exit code, and the flags that say why a run was cut short. Further tests cover the environment
 * and directory a child gets, and how a child and its group end at a deadline, on a stop request
 * or with the program that started them. Many tests finish by checking that this process has no
 * child left, so a child leaked by one test can fail a later one. The tests need a Linux system
 * with /bin/sh, /proc and pidfds.
 */
#include "shared/infrastructure/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/process_state.hpp"
#include "support/wait_until.hpp"

namespace qv::shared {
namespace {

// The script is a single argument to -c, so the shell does its own splitting and expansion.
// Everything else keeps its default, and callers set a timeout, input or environment on the
// returned command before running it.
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
  // The call fails with ECHILD only when there is no child at all. A child that is still running
  // makes it return 0 under WNOHANG, so that counts as left over too, not just an unreaped one.
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
}

TEST(ChildProcess, BothOutputsAreDrainedTogetherSoALargeWriterNeverBlocks) {
  // 1 MiB to each stream, far past a pipe's buffer, interleaved.
  auto output = run_child_process(
      shell("i=0; while [ $i -lt 16 ]; do head -c 65536 /dev/zero; head -c 65536 /dev/zero >&2; i=$((i+1)); done"));
  ASSERT_TRUE(output) << output.error().message;
  // 16 rounds of 65536 bytes make 1048576, which is 1 << 20, on each stream. Reading one stream to
  // its end before the other would leave the child blocked on the full second pipe and the reader
  // waiting for good.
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
  // cat writes back while it is still being fed, so input and output have to move together;
  // sending all 3 MiB before reading anything would block both sides.
  command.standard_input = std::string(3 << 20, 'x');  // larger than any pipe buffer
  auto echoed = run_child_process(command);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->standard_output.size(), 3u << 20);

  // A child that stops reading early does not take the program down with SIGPIPE.
  auto early = shell("head -c 1 >/dev/null; exit 4");
  // The shell exits after head has taken its byte, which closes the reading end with most of the 3
  // MiB unsent. The broken pipe must not hide the child's own exit code 4.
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
  // A child ended by a signal has no exit code, so the optional stays empty and cannot be mistaken
  // for an exit with some number.
  EXPECT_EQ(killed->exit_code, std::nullopt);

  // The escaped quotes and dollar signs leave the expansion to the child's shell, so the output
  // shows the values the child itself received, parted by a bar.
  auto command = shell("printf '%s|%s' \"$PATH\" \"$QV_CHILD_PROCESS_OVERRIDDEN\"");
  command.path_variable = "/opt/tool/bin:/usr/bin:/bin";
  command.environment_overrides = {{"QV_CHILD_PROCESS_OVERRIDDEN", "set"}};
  auto environment = run_child_process(command);
  ASSERT_TRUE(environment);
  EXPECT_EQ(environment->standard_output, "/opt/tool/bin:/usr/bin:/bin|set");
}

// Sets variables for one test and puts the old values back.
class ScopedVariables {
 public:
  // Changes the environment of the whole test process, so the object has to outlive the runs that
  // should see the values. Names must be distinct: the destructor restores in listing order, and a
  // repeated name would end with its first new value.
  explicit ScopedVariables(std::vector<std::pair<std::string, std::string>> variables) {
    for (auto& [name, value] : variables) {
      const char* old = std::getenv(name.c_str());
      // The old value is copied before setenv runs, because the pointer from getenv may stop being
      // valid once the variable changes.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~ScopedVariables() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  // An empty optional records that the variable was unset, so it is removed again and not left
  // behind as an empty string.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Returns the child's variables one per line, with a newline put in front so that the first line
// can also be matched as "\n" plus a name. A failed run gives an empty string, which makes the
// checks for present entries fail.
std::string environment_of(ChildEnvironmentKind kind) {
  auto command = shell("env");
  command.environment = kind;
  auto output = run_child_process(command);
  EXPECT_TRUE(output);
  return output ? "\n" + output->standard_output : "";
}

TEST(ChildProcess, EachKindOfChildGetsOnlyTheVariablesItNeeds) {
  // As a program started from a git hook or an IDE terminal would have them.
  const ScopedVariables variables({{"GIT_DIR", "/elsewhere/.git"},
                                   {"GIT_WORK_TREE", "/elsewhere"},
                                   {"GIT_INDEX_FILE", "/elsewhere/index"},
                                   {"GIT_CONFIG_COUNT", "1"},
                                   {"GIT_CONFIG_KEY_0", "core.hooksPath"},
                                   {"ANTHROPIC_API_KEY", "sk-secret"},
                                   {"OPENAI_API_KEY", "sk-other"},
                                   {"LC_ALL", "de_DE.UTF-8"},
                                   {"SSH_AUTH_SOCK", "/run/agent.sock"},
                                   {"CODEX_HOME", "/home/me/.codex"},
                                   {"HOME", "/home/me"}});
  const struct {
    ChildEnvironmentKind kind;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      {ChildEnvironmentKind::Git,
       {"HOME=/home/me", "SSH_AUTH_SOCK=/run/agent.sock", "LC_ALL=C", "LANG=C", "GIT_TERMINAL_PROMPT=0",
        "GIT_SSH_COMMAND=ssh -o BatchMode=yes", "GIT_ASKPASS=/", "SSH_ASKPASS=/", "PATH="},
       {"GIT_DIR=", "GIT_WORK_TREE=", "GIT_INDEX_FILE=", "GIT_CONFIG_COUNT=", "GIT_CONFIG_KEY_0=", "API_KEY=",
        "CODEX_HOME=", "de_DE"}},
      {ChildEnvironmentKind::ModelTool,
       {"HOME=/home/me", "CODEX_HOME=/home/me/.codex", "LC_ALL=de_DE.UTF-8", "PATH="},
       {"GIT_DIR=", "API_KEY=", "SSH_AUTH_SOCK=", "GIT_TERMINAL_PROMPT="}},
      {ChildEnvironmentKind::Tool,
       {"HOME=/home/me", "LC_ALL=de_DE.UTF-8", "PATH="},
       {"GIT_DIR=", "API_KEY=", "SSH_AUTH_SOCK=", "CODEX_HOME="}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    const auto text = environment_of(c.kind);
    // The leading newline ties the match to the start of a line, so "HOME=/home/me" is not found
    // inside CODEX_HOME's line. Entries are prefixes: "PATH=" accepts any value, and
    // "GIT_ASKPASS=/" any absolute path.
    for (const auto& entry : c.present) EXPECT_NE(text.find("\n" + entry), std::string::npos) << entry << text;
    // Absent entries are searched for anywhere in the text, so "API_KEY=" rules out both key
    // variables at once and "de_DE" rules out a value under any name.
    for (const auto& entry : c.absent) EXPECT_EQ(text.find(entry), std::string::npos) << entry << text;
  }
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
  // Error 2 is ENOENT, so the message has to carry the system's own reason as well as the NotFound
  // kind.
  EXPECT_NE(started.error().message.find("os error 2"), std::string::npos);

  auto command = shell("true");
  // 200 KiB is above the 128 KiB that Linux normally allows for a single argument, although the
  // script never uses it.
  command.arguments.push_back(std::string(200 * 1024, 'a'));
  auto refused = run_child_process(command);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ProcessError::Kind::InvalidInput);
  EXPECT_TRUE(no_children_left());
}

TEST(ChildProcess, AChildPastItsTimeIsKilledAndReaped) {
  // exec makes the shell become sleep, so the process that is killed is the sleeper itself and no
  // grandchild is involved.
  auto command = shell("exec sleep 30");
  command.timeout = std::chrono::milliseconds(100);
  const auto started = std::chrono::steady_clock::now();
  auto output = run_child_process(command);
  ASSERT_TRUE(output);
  EXPECT_TRUE(output->timed_out);
  EXPECT_EQ(output->exit_code, std::nullopt);
  // The bound lies well below the 30 seconds of sleep, so meeting it means the child was cut off,
  // while a slow machine still has plenty of room after the 100 ms limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_TRUE(no_children_left());
}

TEST(ChildProcess, AChildLeadsItsOwnSessionAndItsWholeGroupIsKilledAtTheDeadline) {
  // The sixth field of /proc/<pid>/stat is the session id. It equals the shell's own pid only when
  // the shell leads its session, and only then is "leader" printed.
  auto session = run_child_process(shell("set -- $(cut -d' ' -f6 /proc/$$/stat); [ \"$1\" = $$ ] && echo leader"));
  ASSERT_TRUE(session);
  EXPECT_EQ(session->standard_output, "leader\n") << "no terminal of ours is reachable from the child";

  // The grandchild writes its pid and lives on in the child's group.
  auto command = shell("sleep 30 & echo $!; wait");
  // The shell waits for its background sleep, so the deadline is what ends it. The 300 ms leave
  // time to print the pid first, and output read before the deadline has to be kept, since the
  // next steps depend on it.
  command.timeout = std::chrono::milliseconds(300);
  auto output = run_child_process(command);
  ASSERT_TRUE(output);
  EXPECT_TRUE(output->timed_out);
  const pid_t grandchild = std::stoi(output->standard_output);
  // The grandchild is not a child of this process and cannot be waited for with waitpid, so its
  // end is polled for.
  EXPECT_TRUE(test::wait_until([&] { return test::process_has_ended(grandchild); }))
      << "the process group dies with its leader";
  EXPECT_TRUE(no_children_left());
}

// Stands in for the program: a forked copy of this test that starts a child
// through the helper, reports the child's pid, and then either waits to be
// killed or replaces itself by exec, as a restart does.
enum class ProgramEnding { Killed, Replaced };

// A pid of -1 means that the fork, the start or the report failed; the test asserts that both are
// positive before it signals either.
struct ProgramWithChild {
  pid_t program = -1;
  pid_t child = -1;
};

// Returns once the forked program has reported its child or has closed the pipe without doing so.
// The caller has to kill and reap the program.
ProgramWithChild start_program_with_child(ProgramEnding ending) {
  int report[2];
  // Close-on-exec keeps the pipe out of the programs started by exec, so none of them can hold the
  // writing end open and delay the end of the report.
  if (::pipe2(report, O_CLOEXEC) != 0) return {};
  const pid_t program = ::fork();
  // The forked copy must never return into the test runner, or the remaining tests would run
  // twice. It ends inside this block, by exec, by a signal during pause, or by _exit, which skips
  // the exit handlers inherited from the test process.
  if (program == 0) {
    ChildProcessCommand command;
    command.program = "/bin/sleep";
    command.arguments = {"60"};
    auto started = start_child_process(command);
    const pid_t child = started ? started->pid : -1;
    [[maybe_unused]] const auto written = ::write(report[1], &child, sizeof child);
    // A successful exec does not return and keeps the pid, so the program can still be killed and
    // reaped under the number the parent holds. Only the Killed case is meant to reach pause.
    if (ending == ProgramEnding::Replaced) ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::pause();
    ::_exit(0);
  }
  ::close(report[1]);
  pid_t child = -1;
  // The parent's own writing end is closed by now, so a program that dies without reporting gives
  // a read of 0 bytes instead of a hang, and the child's pid is then returned as -1.
  const auto got = ::read(report[0], &child, sizeof child);
  ::close(report[0]);
  return {program, got == static_cast<ssize_t>(sizeof child) ? child : -1};
}

// However the program ends, a child it started ends with it: the child is not
// left running on its own (a recorder on the microphone, a model tool).
TEST(ChildProcess, AChildEndsWithTheProgramHoweverTheProgramEnds) {
  for (const auto ending : {ProgramEnding::Killed, ProgramEnding::Replaced}) {
    SCOPED_TRACE(ending == ProgramEnding::Killed ? "killed" : "replaced by exec");
    const auto started = start_program_with_child(ending);
    ASSERT_GT(started.program, 0);
    ASSERT_GT(started.child, 0);
    // The child belongs to the forked program, so waitpid cannot watch it from here. A pidfd can:
    // it becomes readable when the process ends, and it keeps meaning that process even if the pid
    // is reused.
    const UniqueFd watch(static_cast<int>(::syscall(SYS_pidfd_open, started.child, 0)));
    ASSERT_TRUE(watch) << "the child is running when the program ends";
    if (ending == ProgramEnding::Killed) ::kill(started.program, SIGKILL);
    pollfd entry{watch.get(), POLLIN, 0};
    // 20 seconds is far less than the child's 60 seconds of sleep, so a readable pidfd means the
    // child was ended early.
    const int ready = ::poll(&entry, 1, 20'000);
    // This is an EXPECT so that a failure still goes on to the kills and the reaping below, and
    // leaves no process behind for later tests.
    EXPECT_EQ(ready, 1) << "the child outlived its program";
    ::kill(started.child, SIGKILL);
    ::kill(started.program, SIGKILL);
    int status = 0;
    ::waitpid(started.program, &status, 0);
  }
  EXPECT_TRUE(no_children_left());
}

TEST(ChildProcess, ADescendantHoldingAnOutputOpenDoesNotHoldTheReader) {
  // As ssh's ControlPersist master does: it outlives git with git's pipes.
  auto command = shell("sleep 30 & echo $!; echo done >&2");
  // The background sleep holds both pipes open for 30 seconds, so a reader that waited for end of
  // file would run into this 20 second limit and report a timeout. The run has to finish on the
  // shell's exit and still deliver what the shell wrote.
  command.timeout = std::chrono::seconds(20);
  auto output = run_child_process(command);
  ASSERT_TRUE(output);
  EXPECT_FALSE(output->timed_out);
  EXPECT_EQ(output->exit_code, 0);
  EXPECT_EQ(output->standard_error, "done\n");
  ::kill(std::stoi(output->standard_output), SIGKILL);
}

TEST(ChildProcess, AFloodingChildIsStoppedAtTheOutputCapAndAStopRequestEndsAChild) {
  auto flood = shell("exec cat /dev/zero");
  flood.output_limit = std::size_t{1} << 20;
  auto capped = run_child_process(flood);
  ASSERT_TRUE(capped);
  EXPECT_TRUE(capped->output_limit_exceeded);
  EXPECT_FALSE(capped->timed_out);
  // The last read may carry the output past the cap, by at most 8192 bytes: 1048576 + 8192 =
  // 1056768.
  EXPECT_LE(capped->standard_output.size(), (std::size_t{1} << 20) + 8192);

  std::stop_source stop;
  auto sleeper = shell("exec sleep 30");
  sleeper.stop = stop.get_token();
  // The run below blocks this thread, so the stop request has to come from another one. The
  // jthread is declared after the stop source and is therefore joined before the source it refers
  // to is destroyed.
  std::jthread stopper([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
  });
  auto stopped = run_child_process(sleeper);
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->stopped);
  EXPECT_EQ(stopped->exit_code, std::nullopt);
  EXPECT_TRUE(no_children_left());
}

}  // namespace
}  // namespace qv::shared
