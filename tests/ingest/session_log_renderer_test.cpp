#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ingest/infrastructure/session_log_renderer.hpp"
#include "support/temp_dir.hpp"

namespace qv::ingest {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const fs::path kData = QV_INGEST_TEST_DATA_DIR;

SessionLogRendererOptions options_with_path() {
  SessionLogRendererOptions options;
  // getenv returns a null pointer for an unset variable, and building a string from that is
  // undefined, hence the check. An empty path makes the interpreter lookup fail and the fixture
  // skip its tests.
  options.search_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  return options;
}

class SessionLogRendererTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Looks the interpreter up with the same function and search path as the renderer, so the
    // tests are skipped only where rendering could not start anyway.
    if (!resolve_session_log_interpreter("python3", options_with_path().search_path)) {
      GTEST_SKIP() << "python3 is not installed";
    }
  }

  std::string render_file(const fs::path& log, const SessionLogRendererOptions& options = options_with_path()) {
    return PythonSessionLogRenderer(options).render(log, test::read_file(log));
  }

  fs::path write_log(std::string_view name, std::string_view text) {
    const fs::path path = dir_ / name;
    test::write_file(path, text);
    return path;
  }

  // An outside renderer script standing in for the user's own.
  SessionLogRendererOptions with_script(std::string_view source) {
    const fs::path script = dir_ / "renderer.py";
    test::write_file(script, source);
    auto options = options_with_path();
    options.script_override = script;
    return options;
  }

  test::TempDir dir_;
};

TEST_F(SessionLogRendererTest, CarriedScriptKeepsOnlyTheConversationOfBothAgentKinds) {
  EXPECT_EQ(render_file(kData / "session_logs/codex_rollout.jsonl"),
            "# Session log transcript\n\n## User\n\nRename the parser module to reader.\n\n## Assistant\n\n"
            "Renamed `parser` to `reader` in three files.\n\n## User\n\nThanks, also update the ```docs```.\n\n"
            "## Assistant\n\nDocs updated.\n\nNothing else refers to the old name.\n");
  const std::string claude =
      "# Session log transcript\n\n## User\n\nWhy does the build fail at the link step?\n\n## Assistant\n\n"
      "The linker cannot find `sqrt`: libm is missing.\n\n## Assistant\n\n"
      "Added `-lm` to the link flags; the build passes now.\n";
  EXPECT_EQ(render_file(kData / "session_logs/claude_project.jsonl"), claude);

  // A tool result of several MiB on one line changes nothing of the transcript.
  std::string oversized = test::read_file(kData / "session_logs/claude_project.jsonl");
  // Appends a tool result with 6 MiB of text on a single line. The expected transcript stays the
  // same, so the line has to be read through and dropped without breaking the run or its output.
  oversized += R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","content":")" +
               std::string(6 * 1024 * 1024, 'x') + "\"}]}}\n";
  EXPECT_EQ(render_file(write_log("big.jsonl", oversized)), claude);
}

TEST_F(SessionLogRendererTest, LogsWithoutEntriesSayWhatWasMissing) {
  // The first two cases hold no line that parses as JSON, the others parse but have no user or
  // assistant text. Even a bare array or string counts as an entry, so it leads to the second
  // message.
  const struct {
    const char* text;
    const char* line;
  } cases[] = {
      {"not json\n{\"a\":\n\n", "_No JSONL entries found._"},
      {"", "_No JSONL entries found._"},
      {"{\"type\":\"session_meta\"}\n[1,2]\n\"text\"\n", "_No user or assistant messages found._"},
      {"{\"role\":\"system\",\"content\":\"rules\"}\n", "_No user or assistant messages found._"},
      {"{\"role\":\"user\",\"content\":[{\"type\":\"image\",\"text\":\"x\"}]}\n",
       "_No user or assistant messages found._"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_file(write_log("case.jsonl", c.text)), std::string("# Session log transcript\n\n") + c.line + "\n")
        << c.text;
  }
}

TEST_F(SessionLogRendererTest, EveryFailureGivesTheFallbackBodyWithItsReason) {
  const std::string log_text = "{\"role\":\"user\",\"content\":\"hi\"}\n";
  const fs::path log = write_log("a.jsonl", log_text);
  // The reasons separate exit codes from signals, and error output is trimmed before it is added:
  // "  boom\n" becomes ": boom", while a script that writes none gets no colon. Output of blank
  // lines alone counts as empty.
  const struct {
    const char* script;
    std::string reason;
  } cases[] = {
      {"import sys\nsys.stderr.write('  boom\\n')\nsys.exit(3)\n", "renderer exited with status exit status: 3: boom"},
      {"import sys\nsys.exit(4)\n", "renderer exited with status exit status: 4"},
      {"import os, signal\nos.kill(os.getpid(), signal.SIGKILL)\n", "renderer exited with status signal: 9 (SIGKILL)"},
      {"print()\nprint('   ')\n", "renderer produced empty stdout"},
      {"import sys\nsys.stdout.buffer.write(b'\\xff\\xfe')\n",
       "renderer stdout was not UTF-8: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    const auto options = with_script(c.script);
    EXPECT_EQ(PythonSessionLogRenderer(options).render(log, log_text),
              session_log_renderer_fallback_body(options.script_override->string(), c.reason, log_text))
        << c.script;
  }

  // A named override that is missing never falls back to the carried script.
  auto missing = options_with_path();
  // The script is named but never created. The carried script could render this log, so a silent
  // switch to it would yield a transcript and hide the wrong setting.
  missing.script_override = dir_ / "nowhere.py";
  EXPECT_THAT(PythonSessionLogRenderer(missing).render(log, log_text),
              HasSubstr("> Reason: renderer script '" + (dir_ / "nowhere.py").string() + "' was not found\n"));

  auto no_interpreter = options_with_path();
  no_interpreter.interpreter = "no-such-python-here";
  EXPECT_THAT(PythonSessionLogRenderer(no_interpreter).render(log, log_text),
              HasSubstr("> Renderer: `embedded session_jsonl_to_markdown.py`\n> Reason: failed to start embedded "
                        "renderer: interpreter 'no-such-python-here' was not found on the search path\n"));

  auto slow = with_script("import time\ntime.sleep(30)\n");
  // The script sleeps 30 seconds against a limit of 300 ms. The bound of 20 seconds is loose
  // enough for a slow machine, yet fails if the renderer waits for the script to finish after
  // timing out.
  slow.timeout = std::chrono::milliseconds(300);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THAT(PythonSessionLogRenderer(slow).render(log, log_text), HasSubstr("> Reason: renderer timed out\n"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST_F(SessionLogRendererTest, CarriedScriptIgnoresModulesInTheWorkingDirectory) {
  // A json.py beside the process would shadow the standard module if the
  // working directory were on the script's import path.
  test::write_file(dir_ / "cwd/json.py", "import sys\nsys.stdout.write('hijacked')\nsys.exit(0)\n");
  const fs::path log = write_log("a.jsonl", "{\"role\":\"user\",\"content\":\"hi\"}\n");
  const fs::path saved = fs::current_path();
  fs::current_path(dir_ / "cwd");
  const std::string body = render_file(log);
  // Restored before the check, so the tests that follow start from the usual folder; the temporary
  // one is deleted with the fixture.
  fs::current_path(saved);
  EXPECT_EQ(body, "# Session log transcript\n\n## User\n\nhi\n");
}

// Rendering a directory's logs together must give each log the body a run of
// its own gives it, failures included: a malformed line, a log that is not
// UTF-8 and one that is gone by the time the script opens it.
TEST_F(SessionLogRendererTest, ManyLogsInOneRunGiveWhatARunForEachGives) {
  std::vector<fs::path> paths = {
      kData / "session_logs/codex_rollout.jsonl",
      write_log("malformed.jsonl",
                "{\"role\":\"user\",\"content\":\"first\"}\n{\"role\": \"assis\n"
                "{\"role\":\"assistant\",\"content\":\"second\"}\n"),
      write_log("latin1.jsonl", "{\"role\":\"user\",\"content\":\"caf\xe9\"}\n"),
      write_log("gone.jsonl", "{\"role\":\"user\",\"content\":\"hi\"}\n"),
      write_log("empty.jsonl", ""),
      kData / "session_logs/claude_project.jsonl",
  };
  std::vector<std::string> texts;
  // The texts are read while every log still exists; gone.jsonl is removed only afterwards, so its
  // text is known to the caller but the script cannot open the file.
  for (const auto& path : paths) texts.push_back(test::read_file(path));
  fs::remove(dir_ / "gone.jsonl");
  // Built only once texts is complete, as a string added later could move the others in memory.
  std::vector<SessionLogRenderer::Log> logs;
  for (std::size_t i = 0; i < paths.size(); ++i) logs.push_back({paths[i], texts[i]});

  // The interpreter counts its runs; "fail-many" makes a run over many logs
  // die before it answers any.
  const fs::path runs = dir_ / "runs";
  test::write_file(dir_ / "counting-python",
                   fmt::format("#!/bin/sh\necho run >> '{}'\n"
                               "if [ -e '{}' ] && [ \"$4\" = --each-path-on-input ]; then exit 1; fi\n"
                               "exec python3 \"$@\"\n",
                               runs.string(), (dir_ / "fail-many").string()));
  fs::permissions(dir_ / "counting-python", fs::perms::owner_all);
  auto options = options_with_path();
  options.interpreter = (dir_ / "counting-python").string();
  const PythonSessionLogRenderer renderer(options);
  // Deletes the runs file after counting its lines, so each call gives the number of runs since
  // the one before, and 0 if there were none.
  const auto count_runs = [&] {
    const auto text = fs::exists(runs) ? test::read_file(runs) : std::string();
    fs::remove(runs);
    return std::count(text.begin(), text.end(), '\n');
  };

  std::vector<std::string> one_run_each;
  for (const auto& log : logs) one_run_each.push_back(renderer.render(log.path, log.raw_text));
  ASSERT_EQ(count_runs(), 6);
  // The broken line in the middle is passed over, and the messages around it are both kept.
  EXPECT_EQ(one_run_each[1], "# Session log transcript\n\n## User\n\nfirst\n\n## Assistant\n\nsecond\n");
  EXPECT_THAT(one_run_each[2], HasSubstr("> Reason: embedded renderer exited with status exit status: 1: failed to "
                                         "decode " +
                                         paths[2].string() + " as UTF-8"));
  EXPECT_THAT(one_run_each[3], HasSubstr("> Reason: embedded renderer exited with status exit status: 1: failed to "
                                         "read " +
                                         paths[3].string() + ": [Errno 2]"));

  // Bodies must come back in the order of the logs, with the two fallback texts in their places;
  // one unreadable log must not cost the others their transcript.
  EXPECT_EQ(renderer.render_all(logs), one_run_each);
  EXPECT_EQ(count_runs(), 1);

  // A run over many that ends early leaves its logs to runs of their own.
  test::write_file(dir_ / "fail-many", "");
  EXPECT_EQ(renderer.render_all(logs), one_run_each);
  // One joint run that fails, then one for each of the 6 logs, makes 7. The bodies are still the
  // same, so the caller cannot tell that the joint run was lost.
  EXPECT_EQ(count_runs(), 1 + 6);

  // A script of the user's own keeps one run per log.
  auto own = with_script("import sys\nprint('own ' + sys.argv[1])\n");
  own.interpreter = options.interpreter;
  // Two logs and two runs: the user's script takes a single path as its first argument and knows
  // nothing of the joint mode.
  const auto bodies = PythonSessionLogRenderer(own).render_all(std::span(logs).first(2));
  EXPECT_EQ(count_runs(), 2);
  EXPECT_EQ(bodies[0], "own " + paths[0].string() + "\n");
}

TEST(SessionLogFallbackBodyTest, FenceOutgrowsTheLongestBackquoteRun) {
  // A line break is added after the raw text even if it already ends in one, which explains the
  // blank line before the closing fence here. Without backquotes in the text the fence has its
  // shortest length, 3.
  EXPECT_EQ(session_log_renderer_fallback_body("r.py", "why", "{\"a\":1}\n"),
            "# Session log transcript\n\n> Session JSONL renderer failed.\n> Renderer: `r.py`\n> Reason: why\n\n"
            "## Raw JSONL fallback\n\n```jsonl\n{\"a\":1}\n\n```\n");
  // The longest run in the text is 5 backquotes, so the fence takes 6; with fewer, a run inside
  // the log could close the block early.
  EXPECT_THAT(session_log_renderer_fallback_body("r", "x", "a `` b ````` c"),
              HasSubstr("\n``````jsonl\na `` b ````` c\n``````\n"));
  EXPECT_THAT(session_log_renderer_fallback_body("r", "x", "no line break"),
              HasSubstr("\n```jsonl\nno line break\n```\n"));
}

TEST(SessionLogInterpreterTest, OnlyAbsoluteSearchPathEntriesAreLookedIn) {
  test::TempDir dir;
  const fs::path saved = fs::current_path();
  // Makes "rel" and "." real places to look in, so the lookups below fail by rule and not because
  // the relative folder is absent.
  fs::current_path(dir.path());
  test::write_file(dir / "rel/python3", "#!/bin/sh\n");
  fs::permissions(dir / "rel/python3", fs::perms::owner_all);
  test::write_file(dir / "abs/python3", "#!/bin/sh\n");
  fs::permissions(dir / "abs/python3", fs::perms::owner_all);
  test::write_file(dir / "plain/python3", "not executable");
  fs::permissions(dir / "plain/python3", fs::perms::owner_read);
  const std::string abs = (dir / "abs").string();
  const std::string plain = (dir / "plain").string();
  // Walks past an empty entry, "rel", "." and a file without execute permission before it reaches
  // "abs". Taking the relative entries would let the current folder decide which program runs.
  EXPECT_EQ(resolve_session_log_interpreter("python3", ":rel:.:" + plain + ":" + abs), dir / "abs/python3");
  EXPECT_EQ(resolve_session_log_interpreter("python3", "::rel"), std::nullopt);
  // A name with a slash is not joined to the search path, and as a relative path it is refused
  // although rel/python3 exists here and is executable. The absolute one below is accepted even
  // with an empty search path.
  EXPECT_EQ(resolve_session_log_interpreter("rel/python3", abs), std::nullopt);
  EXPECT_EQ(resolve_session_log_interpreter((dir / "abs/python3").string(), ""), dir / "abs/python3");
  EXPECT_EQ(resolve_session_log_interpreter("", abs), std::nullopt);
  fs::current_path(saved);
}

}  // namespace
}  // namespace qv::ingest
