/*
 * Checks the command table and the way from dispatch_ipc_command to an answer. The tests build a
 * call with make_call, dispatch it and read the RecordingResponder. The return value of the
 * dispatcher says only whether the name is known, while success or failure arrives through the
 * responder. Some commands answer after dispatch has returned, so a test that may meet one has to
 * wait() before it reads. The last test passes entries of its own to serve_command, which lets it
 * pair real command names with a handler that throws.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

#include "lib/app_entry.hpp"
#include "lib/ipc_dispatcher.hpp"
#include "lib/ipc_test_call.hpp"
#include "support/fake_app_handle.hpp"

namespace qv::test {
namespace {

using nlohmann::json;

class DispatcherTest : public ::testing::Test {
 protected:
  FakeAppHandle shell;
};

TEST(CommandTable, EveryNameIsFoundOnceAndFiveCommandsLeaveTheDispatchCall) {
  const auto table = lib::ipc::command_table();
  ASSERT_FALSE(table.empty());
  std::set<std::string_view> names;
  std::set<std::string_view> asynchronous;
  std::set<std::string_view> background;
  for (const auto& entry : table) {
    // insert reports false in second when the name is already in the set.
    EXPECT_TRUE(names.insert(entry.name).second) << "listed twice: " << entry.name;
    if (entry.mode == lib::ipc::CommandMode::Async) asynchronous.insert(entry.name);
    if (entry.mode == lib::ipc::CommandMode::Background) background.insert(entry.name);
    // Compares addresses, not contents: find_command must return the very entry that this table
    // refers to, so command_table may not hand out copies.
    EXPECT_EQ(lib::ipc::find_command(entry.name), &entry);
  }
  // The sets sort their names, so these lists are alphabetical whatever the order of the table. A
  // command that changes its mode has to be added or removed here.
  EXPECT_THAT(asynchronous,
              ::testing::ElementsAre("download_local_whisper_model", "evaluate_resurface", "submit_query"));
  // The two reads of every note file, which the window never waits on.
  EXPECT_THAT(background, ::testing::ElementsAre("list_unreadable_notes", "workspace_root_import_candidates"));
}

// Every command of the table reaches a handler and is answered exactly once,
// whatever its arguments lack and whatever state the shell has not set up.
TEST_F(DispatcherTest, EveryCommandOfTheTableIsHandledAndAnsweredOnce) {
  for (const auto& entry : lib::ipc::command_table()) {
    SCOPED_TRACE(entry.name);
    auto responder = std::make_shared<RecordingResponder>();
    ASSERT_TRUE(lib::dispatch_ipc_command(shell, make_call(std::string(entry.name), json::object(), responder)));
    // Asynchronous and background commands may answer after dispatch has returned. The wait has no
    // time limit, so a command that never answers hangs here.
    responder->wait();
    EXPECT_EQ(responder->answers(), 1);
  }
}

TEST_F(DispatcherTest, NamesThatOnlyResembleACommandAreNotHandledAndNotAnswered) {
  // Names are matched exactly: another case, a trailing blank, an extra letter or an empty name is
  // not a command.
  for (const char* name : {"Add_tag", "add_tag ", "add_tags", "ADD_TAG", "", "list_workspace"}) {
    SCOPED_TRACE(name);
    auto responder = std::make_shared<RecordingResponder>();
    EXPECT_FALSE(lib::dispatch_ipc_command(shell, make_call(name, json::object(), responder)));
    // A false return leaves the responder untouched, so answering is then up to the caller.
    EXPECT_FALSE(responder->answered());
  }
}

TEST_F(DispatcherTest, KnownCommandWithoutAHandlerInThisBuildSaysSo) {
  for (const auto& entry : lib::ipc::command_table()) {
    // Looks only at entries without a handler. Asynchronous ones are passed over, as the checks
    // below read the answer without waiting.
    if (entry.run != nullptr || entry.mode == lib::ipc::CommandMode::Async) continue;
    auto responder = std::make_shared<RecordingResponder>();
    ASSERT_TRUE(lib::dispatch_ipc_command(shell, make_call(std::string(entry.name), json::object(), responder)));
    ASSERT_TRUE(responder->answered());
    EXPECT_EQ(responder->error(), "command `" + std::string(entry.name) + "` is not available yet");
  }
}

TEST_F(DispatcherTest, AsynchronousCommandIsHandledAtOnceAndAnsweredFromThePool) {
  auto responder = std::make_shared<RecordingResponder>();
  // submit_query reads its arguments inside the task, so even an empty call is handled.
  EXPECT_TRUE(lib::dispatch_ipc_command(shell, make_call("submit_query", json::object(), responder)));
  // ok() is also false before any answer has come, so without this wait the next check could pass
  // on a call that was never answered.
  responder->wait();
  EXPECT_FALSE(responder->ok());
  EXPECT_EQ(responder->answers(), 1);
}

TEST_F(DispatcherTest, SystemSoundCommandReadsItsArgumentAndAnswersWithThePlainMessage) {
  // The name is a valid string, so it passes argument reading and is refused by the command
  // itself, in its own words. The second call lacks the key and gets the argument wrapper instead.
  auto responder = std::make_shared<RecordingResponder>();
  ASSERT_TRUE(lib::dispatch_ipc_command(
      shell, make_call("play_system_sound", json{{"sound", "Macro_Record_Start"}}, responder)));
  EXPECT_EQ(responder->error(), "unknown system sound `Macro_Record_Start`");

  auto missing = std::make_shared<RecordingResponder>();
  ASSERT_TRUE(lib::dispatch_ipc_command(shell, make_call("play_system_sound", json::object(), missing)));
  EXPECT_EQ(missing->error(),
            "invalid args `sound` for command `play_system_sound`: command play_system_sound missing required key "
            "sound");
}

TEST_F(DispatcherTest, HandlerThatThrowsStillAnswersWithTheCommandsFailureText) {
  using lib::ipc::CommandEntry;
  using lib::ipc::CommandMode;
  using lib::ipc::JoinFailureText;
  // The unary plus turns the lambda, which captures nothing, into a plain function pointer that
  // all the entries below can share.
  auto throwing = +[](lib::ipc::CommandCall&) { throw std::runtime_error("worker panicked"); };
  // expected is read only in rows where error_code is false, hence the null pointers elsewhere.
  // The asynchronous rows choose a failure text; the synchronous one leaves that field at its
  // default.
  const struct {
    CommandEntry entry;
    bool error_code;
    const char* expected;
  } cases[] = {
      {{"download_local_whisper_model", CommandMode::Async, throwing, JoinFailureText::ModelDownloadMessage},
       false,
       "local whisper model download task failed: worker panicked"},
      {{"submit_query", CommandMode::Async, throwing, JoinFailureText::BackgroundTaskErrorCode}, true, nullptr},
      // The real registration's failure text, with a handler that throws.
      {{"evaluate_resurface", CommandMode::Async, throwing, lib::ipc::find_command("evaluate_resurface")->join_failure},
       true,
       nullptr},
      {{"list_sessions", CommandMode::Sync, throwing}, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.entry.name));
    auto responder = std::make_shared<RecordingResponder>();
    // Called directly, so the name is not looked up and the throwing handler is used. The count is
    // read next without a wait, so serve_command must have answered when it returns, even for an
    // asynchronous entry.
    lib::ipc::serve_command(shell, c.entry, make_call(std::string(c.entry.name), json::object(), responder));
    ASSERT_EQ(responder->answers(), 1);
    EXPECT_FALSE(responder->ok());
    if (c.error_code) {
      // An error code, never the raw text of the failure.
      EXPECT_THAT(responder->error(), ::testing::StartsWith("infrastructure."));
    } else {
      EXPECT_EQ(responder->error(), c.expected);
    }
  }
}

}  // namespace
}  // namespace qv::test
