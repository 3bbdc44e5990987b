#include "llm/infrastructure/claude_code_cli_runner.hpp"

#include <sys/wait.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "llm/infrastructure/cli_command.hpp"
#include "llm/llm_test_support.hpp"
#include "support/cli_standin.hpp"
#include "support/process_state.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace qv::llm {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

// A small program of the test's own, run through the real executor.
std::filesystem::path write_tool(const test::TempDir& dir, std::string_view name, std::string_view script) {
  // The directory owns the script, so it must outlive every run of the returned path. The owner
  // bits are added because the kernel starts a script by its first line only if the file is
  // executable.
  const auto path = dir / name;
  test::write_file(path, "#!/bin/sh\n" + std::string(script) + "\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
  return path;
}

// Covers the children of the whole test process, so one leaked by an earlier test in the same
// process also makes this false.
bool no_children_left() {
  // WNOWAIT looks without reaping, so a child nobody waited for stays visible.
  siginfo_t info{};
  // With WNOHANG a child that is still running gives 0, not -1. Only ECHILD means that neither a
  // running nor an unreaped child exists.
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
}

ClaudeCodeCliRunner runner_for(const std::filesystem::path& executable) {
  return ClaudeCodeCliRunner(executable.string(), std::make_unique<SystemCommandExecutor>());
}

TEST(ClaudeCodeCliCommandArgs, OptionsComeInTheirFixedOrderWithThePromptLast) {
  // With nothing set, the print flag, the output format and the separator are still passed.
  ClaudeCodeCliRunOptions none;
  EXPECT_EQ(build_command_args("hi", none), (Strings{"-p", "--output-format", "json", "--", "hi"}));

  ClaudeCodeCliRunOptions all;
  all.model = "m";
  all.effort = "high";
  all.append_system_prompt = "sys";
  all.json_schema = "{}";
  all.settings = "{\"a\":1}";
  all.permission_mode = "dontAsk";
  all.resume_session_id = "s1";
  // Set but empty: it must still yield "--tools" followed by an empty argument, since being set
  // counts, not the content.
  all.tools = "";
  all.allowed_tools = "WebSearch";
  all.stream_json_output = true;
  all.verbose = true;
  // The prompt follows "--", so its leading hyphen cannot be read as an option, and its line feed
  // stays within one argument.
  EXPECT_EQ(build_command_args("-starts with a hyphen\nand a line feed", all),
            (Strings{"-p",
                     "--verbose",
                     "--append-system-prompt",
                     "sys",
                     "--model",
                     "m",
                     "--effort",
                     "high",
                     "--json-schema",
                     "{}",
                     "--settings",
                     "{\"a\":1}",
                     "--permission-mode",
                     "dontAsk",
                     "--resume",
                     "s1",
                     "--tools",
                     "",
                     "--allowedTools",
                     "WebSearch",
                     "--output-format",
                     "stream-json",
                     "--",
                     "-starts with a hyphen\nand a line feed"}));
}

TEST(ClaudeCodeCliCommandArgs, PayloadsAndAuthenticationMarkers) {
  EXPECT_EQ(*parse_json_payload(" \n{\"a\":1}\n "), (json{{"a", 1}}));
  for (const char* text : {"", "plain prose"}) {
    auto parsed = parse_json_payload(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().kind(), ClaudeCodeCliError::Kind::InvalidResponse);
    // Only the prefix is compared, which leaves the JSON parser free to word the rest.
    EXPECT_TRUE(parsed.error().text().starts_with("failed to parse json payload: ")) << parsed.error().text();
  }
  // The marker counts in either case and in the middle of a sentence.
  EXPECT_TRUE(is_authentication_error("Please run LOGIN first"));
  EXPECT_TRUE(is_authentication_error("you are Not Authenticated"));
  EXPECT_FALSE(is_authentication_error("LÖG IN"));  // only ASCII letters are folded
  EXPECT_FALSE(is_authentication_error("rate limited"));
}

TEST(SystemCommandExecutor, StreamedLinesLoseTheirEndingsAndTheHandleKeepsItsOutcome) {
  test::TempDir dir;
  // The doubled backslashes leave the escapes to the shell's printf. "two" ends in two carriage
  // returns and loses both, the third line holds nothing but its ending, and "last" has no ending
  // at all.
  const auto tool = write_tool(dir, "lines",
                               "printf 'one\\r\\n'; printf 'two\\r\\r\\n'; printf '\\r\\n'; printf 'last'; "
                               "echo oops >&2; exit 5");
  SystemCommandExecutor executor;
  auto handle = executor.spawn(tool.string(), {}, std::nullopt, kCliRunTimeout);
  ASSERT_TRUE(handle) << handle.error().message;
  Strings lines;
  for (;;) {
    auto line = (*handle)->next_stdout_line();
    ASSERT_TRUE(line) << line.error().message;
    // An empty optional is the end of the stream. The blank third line arrives as a present but
    // empty string, so it does not stop the loop.
    if (!*line) break;
    lines.push_back(**line);
  }
  EXPECT_EQ(lines, (Strings{"one", "two", "", "last"}));
  EXPECT_EQ(*(*handle)->next_stdout_line(), std::nullopt);
  // Standard output is empty here because its lines were already handed out one by one; standard
  // error keeps its line feed.
  const CommandExecutionOutput expected{"", "oops\n", 5};
  EXPECT_EQ(*(*handle)->finish(), expected);
  // Finishing again must return the stored outcome, as a child can be reaped only once.
  EXPECT_EQ(*(*handle)->finish(), expected);
  handle->reset();
  EXPECT_TRUE(no_children_left());
}

TEST(SystemCommandExecutor, CapturedOutputIsMadeValidWhileAStreamedLineIsRefused) {
  test::TempDir dir;
  // Octal 377 is the byte 0xFF, which never occurs in valid UTF-8.
  const auto tool = write_tool(dir, "bytes", "printf 'a\\377b\\n'; printf 'ok\\n'");
  SystemCommandExecutor executor;
  auto output = executor.execute(tool.string(), {}, std::nullopt, kCliRunTimeout);
  ASSERT_TRUE(output);
  // The bad byte becomes U+FFFD, three bytes long. The literal is split because a hex escape takes
  // in every hex digit after it, and "b" is one.
  EXPECT_EQ(output->stdout_text,
            "a\xEF\xBF\xBD"
            "b\nok\n");
  EXPECT_EQ(output->status_code, 0);

  auto handle = executor.spawn(tool.string(), {}, std::nullopt, kCliRunTimeout);
  ASSERT_TRUE(handle);
  auto bad = (*handle)->next_stdout_line();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, shared::ProcessError::Kind::InvalidData);
  EXPECT_EQ(bad.error().message, "stream did not contain valid UTF-8");
  // The refused line is used up, so reading goes on with the next one.
  EXPECT_EQ(**(*handle)->next_stdout_line(), "ok");
}

TEST(SystemCommandExecutor, ExitCodesSignalsPathAndStandardInput) {
  test::TempDir dir;
  SystemCommandExecutor executor;
  const auto failing = write_tool(dir, "failing", "echo only-out; exit 1");
  auto failed = executor.execute(failing.string(), {}, std::nullopt, kCliRunTimeout);
  ASSERT_TRUE(failed);
  // A failing exit is still a successful execution: the caller gets the output and the code, not
  // an error.
  EXPECT_EQ(*failed, (CommandExecutionOutput{"only-out\n", "", 1}));

  const auto killed = write_tool(dir, "killed", "kill -9 $$");
  // A child killed by a signal has no exit code, which an empty status tells apart from exit 0.
  EXPECT_EQ(executor.execute(killed.string(), {}, std::nullopt, kCliRunTimeout)->status_code, std::nullopt);

  // The child reads the null device unless it is given a text, never our own input.
  const auto echo = write_tool(dir, "echo", "printf '%s|' \"${PATH%%:*}\"; cat");
  auto plain = executor.execute(echo.string(), {}, std::nullopt, kCliRunTimeout);
  ASSERT_TRUE(plain);
  // The script cuts PATH at its first colon, so this shows that the tool's own directory is
  // searched first. Nothing follows the bar because cat meets the end of its input at once.
  EXPECT_EQ(plain->stdout_text, dir.path().string() + "|");
  auto fed = executor.execute(echo.string(), {}, std::string("prompt text"), kCliRunTimeout);
  EXPECT_EQ(fed->stdout_text, dir.path().string() + "|prompt text");

  for (const bool streaming : {false, true}) {
    // A tool that cannot be found is reported by the starting call itself in both modes; spawn
    // hands out no handle that would fail later.
    const auto error = streaming ? executor.spawn("no-such-tool-anywhere", {}, std::nullopt, kCliRunTimeout).error()
                                 : executor.execute("no-such-tool-anywhere", {}, std::nullopt, kCliRunTimeout).error();
    EXPECT_EQ(error.kind, shared::ProcessError::Kind::NotFound);
  }
  EXPECT_TRUE(no_children_left());
}

TEST(SystemCommandExecutor, AHandleDroppedEarlyKillsTheChildsWholeGroup) {
  test::TempDir dir;
  // The background sleep is a grandchild whose id is the first line printed; the second sleep
  // keeps the shell alive until the handle is dropped.
  const auto tool = write_tool(dir, "slow", "sleep 300 & echo $!; sleep 300");
  SystemCommandExecutor executor;
  // Nothing in the script reads this text, so dropping the handle must not depend on its being
  // consumed.
  auto handle = executor.spawn(tool.string(), {}, std::string("unread input"), kCliRunTimeout);
  ASSERT_TRUE(handle);
  const pid_t grandchild = std::stoi(**(*handle)->next_stdout_line());
  handle->reset();
  // A killed process does not vanish at once, hence the polling. The grandchild is not ours to
  // wait for, so its state is looked up by id.
  EXPECT_TRUE(test::wait_until([&] { return test::process_has_ended(grandchild); }));
  EXPECT_TRUE(test::wait_until(no_children_left));
}

TEST(SystemCommandExecutor, AStreamEndsWithItsChildEvenWhileADescendantHoldsTheOutput) {
  test::TempDir dir;
  // The shell exits right after "last", but the background sleep inherits its standard output and
  // keeps the pipe open for 300 s.
  const auto tool = write_tool(dir, "daemon", "sleep 300 & echo $!; echo last");
  SystemCommandExecutor executor;
  // Shorter than the 300 s sleep: a reader that waited for the pipe to close would run into this
  // deadline and report an error instead of the end.
  auto handle = executor.spawn(tool.string(), {}, std::nullopt, std::chrono::seconds(60));
  ASSERT_TRUE(handle);
  const pid_t descendant = std::stoi(**(*handle)->next_stdout_line());
  EXPECT_EQ(**(*handle)->next_stdout_line(), "last");
  auto end = (*handle)->next_stdout_line();
  ASSERT_TRUE(end) << end.error().message;
  EXPECT_EQ(*end, std::nullopt);
  // The status is that of the child alone. The descendant may still be running, so it is killed
  // explicitly rather than left to sleep on.
  EXPECT_EQ((*handle)->finish()->status_code, 0);
  ::kill(descendant, SIGKILL);
}

TEST(SystemCommandExecutor, DeadlinesAndOutputCapsStopTheToolWithAClearError) {
  test::TempDir dir;
  SystemCommandExecutor executor;
  const std::string timed_out = "the tool did not finish within 1 s and was stopped";
  const std::string too_much = "the tool's output exceeds 16 MiB and the run was stopped";
  // exec replaces the shell, so the sleeping process is the direct child.
  const auto sleeper = write_tool(dir, "sleeper", "echo started; exec sleep 300");
  // An endless run of zero bytes without a line feed, so it can exceed the limit on captured
  // output as well as the limit on a single line.
  const auto flood = write_tool(dir, "flood", "exec cat /dev/zero");
  // Standard output carries one good line; only standard error is flooded.
  const auto noisy = write_tool(dir, "noisy", "echo '{}'; exec cat /dev/zero >&2");

  auto run = executor.execute(sleeper.string(), {}, std::nullopt, std::chrono::seconds(1));
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message, timed_out);
  run = executor.execute(flood.string(), {}, std::nullopt, kCliRunTimeout);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message, too_much);

  auto stream = executor.spawn(sleeper.string(), {}, std::nullopt, std::chrono::seconds(1));
  ASSERT_TRUE(stream);
  EXPECT_EQ(**(*stream)->next_stdout_line(), "started");
  EXPECT_EQ((*stream)->next_stdout_line().error().message, timed_out);
  // Once a read has hit the deadline, finishing repeats that error instead of giving an exit
  // status.
  EXPECT_EQ((*stream)->finish().error().message, timed_out);
  // One line without an end: the line cap.
  stream = executor.spawn(flood.string(), {}, std::nullopt, kCliRunTimeout);
  ASSERT_TRUE(stream);
  EXPECT_EQ((*stream)->next_stdout_line().error().message, too_much);
  // Standard error past the cap fails the run when it finishes.
  stream = executor.spawn(noisy.string(), {}, std::nullopt, kCliRunTimeout);
  ASSERT_TRUE(stream);
  EXPECT_EQ(**(*stream)->next_stdout_line(), "{}");
  EXPECT_EQ((*stream)->finish().error().message, too_much);
  // Each assignment above destroyed the handle before it, so after this reset no handle is left
  // and a remaining child would be a leak.
  stream->reset();
  EXPECT_TRUE(test::wait_until(no_children_left));
}

TEST(ClaudeCodeCliRunner, OptionValuesThatReadAsOptionsAreRefusedBeforeAnythingStarts) {
  test::CliStandIn claude("claude");
  const auto runner = runner_for(claude.executable());
  // Each pair sets one option and leaves the other unset: a model that starts with hyphens, then
  // an effort with a quote and a space in it.
  for (const auto& [model, effort] : {std::pair<const char*, const char*>{"--dangerously-skip-permissions", nullptr},
                                      std::pair<const char*, const char*>{nullptr, "high\" x=\"y"}}) {
    ClaudeCodeCliRunOptions options;
    if (model) options.model = model;
    if (effort) options.effort = effort;
    auto run = runner.run_once_with_options("p", options);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().kind(), ClaudeCodeCliError::Kind::ExecutionFailed);
    EXPECT_FALSE(runner.stream_json_with_options("p", options));
  }
  // Neither the one-shot nor the streaming call may have reached the tool.
  EXPECT_EQ(claude.calls("run"), 0);
}

TEST(ClaudeCodeCliRunner, FailedRunsMapOntoTheRunnersErrors) {
  struct Case {
    const char* script;
    ClaudeCodeCliError expected;
  };
  // Standard error is trimmed and decides first: a login marker makes it an authentication error,
  // other text becomes the message. If it is empty, the exit status is reported even when standard
  // output holds valid JSON. The last script exits with 0, so its output is what fails.
  const Case cases[] = {
      {"echo '  Please log in to continue ' >&2; exit 1",
       ClaudeCodeCliError::authentication_required("Please log in to continue")},
      {"echo 'Invalid model' >&2; exit 1", ClaudeCodeCliError::execution_failed("Invalid model")},
      {"echo '{\"type\":\"result\"}'; exit 2",
       ClaudeCodeCliError::execution_failed("process exited with status Some(2)")},
      {"kill -9 $$", ClaudeCodeCliError::execution_failed("process exited with status None")},
      {"echo 'not json'", ClaudeCodeCliError::invalid_response("")},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    auto run = runner_for(write_tool(dir, "claude", c.script)).run_once_with_options("prompt", {});
    ASSERT_FALSE(run) << c.script;
    EXPECT_EQ(run.error().kind(), c.expected.kind()) << c.script;
    // An empty expected text means that only the kind is compared, as for the parse failure.
    if (!c.expected.text().empty()) {
      EXPECT_EQ(run.error().text(), c.expected.text()) << c.script;
    }
  }

  EXPECT_EQ(runner_for("/nonexistent/claude").run_once_with_options("p", {}).error(),
            ClaudeCodeCliError::not_installed("/nonexistent/claude"));
  // A path of blanks counts as empty and is refused with its own message, not reported as a tool
  // that is not installed.
  const ClaudeCodeCliRunner blank("   ", std::make_unique<SystemCommandExecutor>());
  EXPECT_EQ(blank.detect().error(), ClaudeCodeCliError::execution_failed("CLI executable path must not be empty"));
  EXPECT_EQ(ClaudeCodeCliError::not_installed("claude").debug(), "NotInstalled { executable: \"claude\" }");
}

TEST(ClaudeCodeCliRunner, VersionAndLoginChecksAgainstTheStandIn) {
  test::CliStandIn claude("claude");
  const auto runner = runner_for(claude.executable());
  // Blank lines are skipped, the first line with text is trimmed and taken, and "other" after it
  // is ignored.
  claude.script("version.stdout", "\n  \n  2.1.0 (Claude Code)  \nother\n");
  EXPECT_EQ(*runner.detect(), (ClaudeCodeCliAvailability{claude.executable().string(), "2.1.0 (Claude Code)"}));
  EXPECT_EQ(claude.args("version"), (Strings{"--version"}));

  // A tool that reports a missing login with a failing exit still answers.
  claude.script("auth.stdout", R"({"loggedIn": false, "authMethod": "none"})");
  claude.script("auth.exit", "1");
  EXPECT_EQ(*runner.auth_status(), (ClaudeCodeCliAuthStatus{"none", false}));
  EXPECT_EQ(claude.args("auth"), (Strings{"auth", "status", "--json"}));
  // The string "true" is not a boolean, so the field counts as missing instead of being converted.
  claude.script("auth.stdout", R"({"loggedIn": "true", "authMethod": "claude.ai"})");
  EXPECT_EQ(runner.auth_status().error().text(), "missing loggedIn in auth status payload");
  claude.script("auth.stdout", R"({"loggedIn": true})");
  EXPECT_EQ(runner.auth_status().error().text(), "missing authMethod in auth status payload");

  claude.script("version.stdout", "\n \n");
  // Output of blank lines only gives no version, which is an invalid response although the tool
  // did run.
  EXPECT_EQ(runner.detect().error(), ClaudeCodeCliError::invalid_response("missing version output"));
}

TEST(ClaudeCodeCliRunner, AStreamYieldsItsLinesThenEndsOrFailsWithTheExit) {
  test::CliStandIn claude("claude");
  const auto runner = runner_for(claude.executable());
  // The number picks the call that gets the script, so the three streams below must be opened in
  // this order.
  claude.script("run.1.stdout", "{\"n\":1}\n{\"n\":2}\n");
  claude.script("run.2.stdout", "{\"n\":1}\n\n{\"n\":2}\n");
  claude.script("run.3.stdout", "{\"n\":1}\n");
  claude.script("run.3.stderr", "boom\n");
  claude.script("run.3.exit", "3");

  auto stream = runner.stream_json_with_options("p", {.stream_json_output = true});
  ASSERT_TRUE(stream);
  EXPECT_EQ(**stream->next_json(), (json{{"n", 1}}));
  EXPECT_EQ(**stream->next_json(), (json{{"n", 2}}));
  EXPECT_EQ(*stream->next_json(), std::nullopt);
  // The end is stable: asking again gives the end once more, not an error.
  EXPECT_EQ(*stream->next_json(), std::nullopt);

  auto gap = runner.stream_json_with_options("p", {});
  EXPECT_TRUE(gap->next_json());
  // The blank line is not skipped but fails to parse as JSON. That costs one read only, and the
  // next returns the following object.
  EXPECT_EQ(gap->next_json().error().kind(), ClaudeCodeCliError::Kind::InvalidResponse);
  EXPECT_EQ(**gap->next_json(), (json{{"n", 2}}));

  auto failing = runner.stream_json_with_options("p", {});
  EXPECT_TRUE(failing->next_json());
  // The line before the failure is delivered as usual; the exit code of 3 shows up where the end
  // would have been, and it stays on later reads.
  EXPECT_EQ(failing->next_json().error(), ClaudeCodeCliError::execution_failed("boom"));
  EXPECT_EQ(failing->next_json().error(), ClaudeCodeCliError::execution_failed("boom"));
}

TEST(ClaudeCodeCliRunner, APromptTooLongForOneArgumentGoesToStandardInput) {
  test::CliStandIn claude("claude");
  const auto runner = runner_for(claude.executable());
  claude.script("run.stdout", R"({"type":"result","result":"{}"})");
  // The two lengths sit on either side of the limit: exactly the maximum is still an argument, one
  // byte more is not.
  const std::string short_prompt(kMaxPromptArgumentBytes, 's');
  const std::string long_prompt(kMaxPromptArgumentBytes + 1, 'l');
  ASSERT_TRUE(runner.run_once_with_options(short_prompt, {}));
  ASSERT_TRUE(runner.run_once_with_options(long_prompt, {}));
  EXPECT_EQ(claude.args("run", 1).back(), short_prompt);
  EXPECT_EQ(claude.recorded("run", 1, "stdin"), "");
  // Both the prompt and the "--" before it are gone from the arguments when the text goes to
  // standard input.
  EXPECT_EQ(claude.args("run", 2), (Strings{"-p", "--output-format", "json"}));
  EXPECT_EQ(claude.recorded("run", 2, "stdin"), long_prompt);

  // The extra letter makes this prompt differ from the one of the second run, so the recordings
  // cannot be confused.
  auto stream = runner.stream_json_with_options(long_prompt + "x", {});
  ASSERT_TRUE(stream);
  EXPECT_TRUE(stream->next_json());
  // Reading to the end comes before the look at the recording, so the tool has finished by then.
  EXPECT_EQ(*stream->next_json(), std::nullopt);
  EXPECT_EQ(claude.recorded("run", 3, "stdin"), long_prompt + "x");
}

}  // namespace
}  // namespace qv::llm
