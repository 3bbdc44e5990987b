/*
 * Starts the built driver as a separate process, feeds it a fixed list of input lines and then
 * checks its exit status, its answers and its error output. Most tests go through run_driver; the
 * read-only test also builds a command of its own, since it has to mount the workspace before the
 * driver starts. Each test uses a fresh temporary directory, so the first start in it always
 * creates a new workspace. Answers are looked up by the id of the call, so their order in the
 * output does not matter.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/driver/driver_process.hpp"
#include "support/shell_command.hpp"
#include "support/temp_dir.hpp"

namespace qv::test {
namespace {

using nlohmann::json;

// Runs build/bin/qv-driver on the input lines with HOME set to home (or unset).
DriverRun run_driver(const TempDir& work, const std::optional<std::filesystem::path>& home,
                     const std::vector<std::string>& input) {
  // The environment prefix and the redirected driver command are joined into one shell command.
  // Passing no home leaves HOME unset, which the failed-start test relies on.
  return run_driver_once(work.path(), input,
                         clean_environment(home) + redirected_driver(QV_DRIVER_EXECUTABLE, work.path()));
}

TEST(DriverExecutable, EndingInputRightAfterAnImportWaitsForItsWorkerAndExitsCleanly) {
  TempDir work;
  const auto home = work / "home";
  std::filesystem::create_directories(home);
  // The note lies beside the home directory, not inside it, so it is not part of the workspace
  // until it is imported.
  write_file(work / "memo.md", "# Memo\n\nA note to import.\n");
  // The import's post-save worker is still starting when the input ends.
  auto run = run_driver(
      work, home, {json{{"id", 1}, {"cmd", "import_file"}, {"args", {{"path", (work / "memo.md").string()}}}}.dump()});
  EXPECT_EQ(run.exit_status, 0) << run.error_output;
  EXPECT_EQ(run.answer(1)["ok"], true) << run.answer(1).dump();
  // The exit status alone would not tell what went wrong at shutdown, so the error output is also
  // searched for a memory error report and for a message about a worker that was still running.
  EXPECT_EQ(run.error_output.find("AddressSanitizer"), std::string::npos) << run.error_output;
  EXPECT_EQ(run.error_output.find("still running"), std::string::npos) << run.error_output;
}

TEST(DriverExecutable, ServesCallsUntilEndOfInputOnATemporaryHome) {
  TempDir work;
  const auto home = work / "home";
  std::filesystem::create_directories(home);
  // One process serves all nine lines, so each refusal also shows that the lines after it are
  // still answered. The "$sleep" line carries no id and gets no check of its own.
  auto run = run_driver(work, home,
                        {
                            R"({"id": 1, "cmd": "play_system_sound", "args": {"sound": "chime"}})",
                            R"({"id": 2, "cmd": "play_system_sound", "args": {}})",
                            R"({"id": 3, "cmd": "Play_system_sound", "args": {"sound": "macro_record_start"}})",
                            R"({"cmd": "$sleep", "args": {"ms": 20}})",
                            R"({"id": 4, "cmd": "play_system_sound", "bytes": "AAEC"})",
                            R"({"id": 5, "cmd": "submit_query", "args": {"onEvent": {"$channel": "c1"}}})",
                            R"({"id": 6, "cmd": "list_workspaces"})",
                            R"({"id": 7, "cmd": "save_workspace_schema", "args": {"request": {"text": "x"}}})",
                            "not json",
                        });
  EXPECT_EQ(run.exit_status, 0) << run.error_output;
  EXPECT_EQ(run.answer(1), json::parse(R"({"id": 1, "ok": false, "error": "unknown system sound `chime`"})"));
  EXPECT_EQ(run.answer(2)["error"],
            "invalid args `sound` for command `play_system_sound`: command play_system_sound missing required key "
            "sound");
  // Command names are case-sensitive. The sound in this call is beside the point, as the name is
  // rejected first.
  EXPECT_EQ(run.answer(3)["error"], "Command Play_system_sound not found");
  // A call with bytes has no named arguments at all, so the message differs from the one for a
  // missing key in call 2.
  EXPECT_EQ(run.answer(4)["error"],
            "invalid args `sound` for command `play_system_sound`: command play_system_sound expected a value for key "
            "sound but the IPC call used a bytes payload");
  // The asynchronous call is answered before the driver ends.
  EXPECT_EQ(run.answer(5)["ok"], false);
  // The first start registered the default workspace in the documents directory.
  const auto root = (home / "Documents" / "quorvellin").string();
  EXPECT_EQ(run.answer(6)["result"]["activeWorkspaceRoot"], root);
  EXPECT_TRUE(std::filesystem::is_regular_file(home / ".quorvellin" / "config.yaml"));
  // Only the beginning is compared: it names the argument and the command, while the rest
  // describes the details of the mismatch.
  EXPECT_THAT(run.answer(7)["error"].get<std::string>(),
              ::testing::StartsWith("invalid args `request` for command `save_workspace_schema`: "));
  // A line that is not a call is refused without ending the driver.
  const json refused = run.answer_without_id();
  // The line had no id, so its answer is found by the lack of one. The object check must come
  // first, because indexing a constant JSON value requires an object that has the key.
  ASSERT_TRUE(refused.is_object());
  EXPECT_THAT(refused["error"].get<std::string>(), ::testing::StartsWith("invalid driver input"));
}

TEST(DriverExecutable, RefusesDeepNestingAndQuotesLongArgumentsShort) {
  TempDir work;
  const auto home = work / "home";
  std::filesystem::create_directories(home);
  // The brackets balance, so the text is well-formed JSON and its depth is the only reason to
  // refuse it.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  // Twelve mebibytes in a single line, used once as an argument and once as a command name, to
  // show that input of this size is read whole but quoted briefly.
  const std::string huge(12 * 1024 * 1024, 's');
  auto run = run_driver(work, home,
                        {
                            R"({"id": 1, "cmd": "play_system_sound", "args": {"sound": )" + deep + "}}",
                            R"({"id": )" + deep + R"(, "cmd": "list_workspaces"})",
                            R"({"id": 2, "cmd": "play_system_sound", "args": {"sound": ")" + huge + R"("}})",
                            R"({"id": 3, "cmd": "play_system_sound", "args": {"sound": [[["x"]]]}})",
                            R"({"id": 4, "cmd": ")" + huge + R"("})",
                        });
  EXPECT_EQ(run.exit_status, 0) << run.error_output;
  // Both deep lines are refused as input; the driver goes on to the next lines.
  std::size_t refused = 0;
  // The refused lines are counted by their message, because their ids cannot be relied on: in one
  // of them the id itself is the deep value.
  for (const auto& line : run.lines) {
    if (line.contains("error") && line["error"] == "invalid driver input: JSON nesting is deeper than 256 levels") {
      ++refused;
    }
  }
  EXPECT_EQ(refused, 2u);
  // The quoted value is cut to 64 characters and an ellipsis, whatever its length; an error would
  // otherwise repeat all twelve mebibytes.
  EXPECT_EQ(run.answer(2)["error"], "unknown system sound `" + std::string(64, 's') + "\u2026`");
  // Three nested arrays are far below the limit of 256, so this line is parsed and fails later, on
  // the type of the argument.
  EXPECT_EQ(run.answer(3)["error"],
            "invalid args `sound` for command `play_system_sound`: invalid type: sequence, expected a string");
  EXPECT_EQ(run.answer(4)["error"], "Command " + std::string(64, 's') + "\u2026 not found");
}

TEST(DriverExecutable, AFailedStartPrintsTheSetupFailureAndExits) {
  TempDir work;
  auto run = run_driver(work, std::nullopt, {R"({"id": 1, "cmd": "list_workspaces"})"});
  EXPECT_EQ(run.exit_status, 101);
  // The call is never answered: setup fails before any input is served, and the failure goes to
  // the error output alone.
  EXPECT_TRUE(run.lines.empty());
  EXPECT_EQ(run.error_output,
            "Failed to setup app: infrastructure error: failed to resolve documents directory: HOME is not set\n");
}

// A workspace on a read-only mount ended the start with "failed to repair note
// folder policy schema: attempt to write a readonly database". The start says
// that the workspace is read-only and cannot be opened, and writes nothing.
TEST(DriverExecutable, AReadOnlyWorkspaceIsNamedAsSuchAndNothingIsWritten) {
  // Tries whether an unprivileged process may create user and mount namespaces here. Some kernels
  // and containers forbid it, and the test is then skipped rather than failed.
  if (std::system("unshare -rm true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no private mount namespace here";
  TempDir work;
  const auto home = work / "home";
  std::filesystem::create_directories(home);
  // A first run without input creates the workspace and its database while they can still be
  // written.
  ASSERT_EQ(run_driver(work, home, {}).exit_status, 0);
  const auto workspace = home / "Documents" / "quorvellin";
  const auto database = workspace / ".system" / "quorvellin.db";
  ASSERT_TRUE(std::filesystem::exists(database));
  const auto before = std::filesystem::last_write_time(database);

  // The workspace is mounted read-only in a mount namespace of the run's own.
  const std::string mount =
      "mount --bind -o ro " + shell_quote(workspace.string()) + " " + shell_quote(workspace.string());
  // The mount happens inside the new namespace, so the rest of the system keeps a writable
  // workspace. "&&" keeps the driver from starting if the mount fails, and "exec" replaces the
  // shell, so the exit status is the driver's own. The paths are quoted once for the inner shell,
  // and the whole script again for the outer one.
  auto run = run_driver_once(work.path(), {},
                             "unshare -rm sh -c " + shell_quote(mount + " && exec " + clean_environment(home) +
                                                                redirected_driver(QV_DRIVER_EXECUTABLE, work.path())));
  EXPECT_EQ(run.exit_status, 101) << run.error_output;
  EXPECT_THAT(run.error_output, ::testing::HasSubstr("Failed to setup app: infrastructure error: workspace '" +
                                                     workspace.string() + "' is read-only and cannot be opened"));
  EXPECT_EQ(run.error_output.find("readonly database"), std::string::npos) << run.error_output;
  // The time is read from outside the namespace but belongs to the same file; an unchanged value
  // shows that the refused start did not write to the database.
  EXPECT_EQ(std::filesystem::last_write_time(database), before);
}

}  // namespace
}  // namespace qv::test
