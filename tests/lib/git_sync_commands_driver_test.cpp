/*
 * Sends the git sync and settings commands to a headless driver whose home is a temporary
 * directory, and checks the JSON replies, the stored config file and the local bare remote. Each
 * test writes the config section it needs through start(), which also creates the driver, so
 * start() has to come before the first command. A trigger answers before its run has ended, so the
 * outcome is read by polling the status command. Refused commands are called on the driver
 * directly, because call_ok() counts a refusal as a test failure.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/driver/driver_test_fixture.hpp"
#include "support/git_repository.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The three git sync commands through the real start-up and dispatcher, with
// the workspace's settings pointing git sync at a local bare remote.
class GitSyncThroughTheDriver : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { isolate_git_configuration(); }

  // The skip returns from SetUp at once and keeps the test body from running, so nothing below it
  // needs git to be present.
  void SetUp() override {
    if (git_executable().empty()) GTEST_SKIP() << "git is not installed";
    make_bare_repository(remote());
  }

  fs::path workspace() const { return home_ / "Documents" / "quorvellin"; }
  fs::path remote() const { return home_ / "remote.git"; }

  // The section has to be passed with its two-space indent, since it is pasted under the
  // "git_sync:" key. The file is written before the driver starts, so that start-up already finds
  // it. A failed ASSERT here leaves only this helper, not the calling test.
  void start(const std::string& git_sync_section) {
    write_file(workspace() / ".system" / "config.yaml", "version: 1\ngit_sync:\n" + git_sync_section);
    driver_ = driver_for_home(home_.path());
    ASSERT_TRUE(driver_->start());
  }

  // Uses EXPECT because ASSERT macros work only in functions that return void. After a failure the
  // reply's value is still returned.
  json call_ok(const std::string& command) {
    auto reply = driver_->call(command);
    EXPECT_TRUE(reply.ok) << command << ": " << reply.error_text();
    return reply.value;
  }

  // Polls the status until no run is going on.
  json settled_status() {
    json status;
    wait_until(
        [&] {
          // A reply that lacks the "running" key counts as still running, so the poll goes on
          // rather than ending early.
          status = call_ok("git_sync_status");
          return !status.value("running", true);
        },
        60s);
    // The result of the wait is not looked at: after 60 seconds this returns the last status read,
    // so a caller has to check "running" itself.
    return status;
  }

  // Declared before the driver so that it is destroyed after it; the directory outlives the driver
  // that works in it.
  TempDir home_;
  std::unique_ptr<HeadlessDriver> driver_;
};

TEST_F(GitSyncThroughTheDriver, AManualSyncPushesTheWorkspaceAndTheStatusShowsIt) {
  // The delay of 30 minutes keeps the save trigger at the end of this test waiting while its
  // pending state is checked.
  start("  enabled: true\n  remote_url: " + remote().string() + "\n  idle_delay_minutes: 30\n");
  write_file(workspace() / "notes" / "day.md", "# Day\n");

  // Compares the whole object, so an extra or absent field fails the test as well as a wrong
  // value.
  const json before = call_ok("git_sync_status");
  EXPECT_EQ(before, (json{{"enabled", true},
                          {"running", false},
                          {"pending", false},
                          {"remoteUrl", remote().string()},
                          {"branch", "main"},
                          {"lastSuccessAt", nullptr},
                          {"lastAttemptAt", nullptr},
                          {"lastError", nullptr},
                          {"lastTrigger", nullptr},
                          {"lastCommitHash", nullptr}}));

  EXPECT_EQ(call_ok("trigger_git_sync_manual"), json(nullptr));
  const json after = settled_status();
  EXPECT_EQ(after["running"], false);
  EXPECT_EQ(after["lastError"], nullptr) << after.dump();
  EXPECT_EQ(after["lastTrigger"], "manual");
  EXPECT_TRUE(after["lastSuccessAt"].is_string());
  // The hash is compared with the branch in the bare remote, so it must belong to a commit that
  // was really pushed.
  EXPECT_EQ(after["lastCommitHash"], git_text(remote(), {"rev-parse", "refs/heads/main"}));
  EXPECT_THAT(remote_files(remote()), ::testing::IsSupersetOf({"notes/day.md", "SCHEMA.md", ".system/config.yaml",
                                                               ".system/git-sync/quorvellin.db"}));
  EXPECT_THAT(remote_files(remote()), ::testing::Not(::testing::Contains(".system/git-sync-status.json")))
      << "the workspace's own ignore file keeps the status out";

  // A save asks for a run once the idle delay has passed; until then it waits.
  EXPECT_EQ(call_ok("trigger_git_sync_after_save"), json(nullptr));
  const json waiting = call_ok("git_sync_status");
  EXPECT_EQ(waiting["pending"], true);
  EXPECT_EQ(waiting["running"], false);
}

TEST_F(GitSyncThroughTheDriver, WhileDisabledTheTriggersAnswerWithoutRunningGit) {
  // The remote is usable, which leaves the enabled flag as the thing that holds the sync back.
  start("  enabled: false\n  remote_url: " + remote().string() + "\n");
  EXPECT_EQ(call_ok("trigger_git_sync_manual"), json(nullptr));
  EXPECT_EQ(call_ok("trigger_git_sync_after_save"), json(nullptr));
  const json status = call_ok("git_sync_status");
  EXPECT_EQ(status["enabled"], false);
  EXPECT_EQ(status["pending"], false);
  EXPECT_EQ(status["lastAttemptAt"], nullptr);
  EXPECT_FALSE(fs::exists(workspace() / ".git"));
  EXPECT_TRUE(remote_log(remote()).empty());
}

TEST_F(GitSyncThroughTheDriver, ARemoteWithATokenIsRefusedWithAnErrorCodeAndShownMasked) {
  // Such a section still loads, so that the user can correct it; no sync runs with it.
  start("  enabled: true\n  remote_url: https://ghp_hunter2@host.invalid/notes.git\n");
  // The save trigger is refused at once too, not when its idle delay has passed.
  for (const auto* command : {"trigger_git_sync_manual", "trigger_git_sync_after_save"}) {
    SCOPED_TRACE(command);
    auto refused = driver_->call(command);
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.error_text(), "validation.git_sync_remote_url.credentials");
  }
  const json status = call_ok("git_sync_status");
  EXPECT_EQ(status["remoteUrl"], "https://***@host.invalid/notes.git");
  EXPECT_EQ(status["pending"], false);
  EXPECT_FALSE(fs::exists(workspace() / ".git"));
}

// A token whose query name was percent-encoded ("access%5Ftoken") passed as no
// secret: shown whole by the status and the settings, and saved as it was.
TEST_F(GitSyncThroughTheDriver, ATokenInTheQueryIsMaskedAndRefusedHoweverItsNameIsEncoded) {
  const fs::path file = workspace() / ".system" / "config.yaml";
  // The names mix an encoded underscore with encoded first letters, and upper-case with lower-case
  // hex digits: "access%5Ftoken" stands for "access_token" and "%74oken" for "token". The masked
  // address keeps the name as it was written and replaces only the value.
  for (const std::string& name : {"access%5Ftoken", "%61ccess_token", "private%5ftoken", "%74oken"}) {
    SCOPED_TRACE(name);
    start("  enabled: true\n  remote_url: https://host.invalid/notes.git?" + name + "=hunter2\n");
    const std::string masked = "https://host.invalid/notes.git?" + name + "=***";
    EXPECT_EQ(call_ok("git_sync_status")["remoteUrl"], masked);
    const json loaded = call_ok("load_settings_fast");
    EXPECT_EQ(loaded["gitSync"]["remoteUrl"], masked);
    EXPECT_EQ(driver_->call("trigger_git_sync_manual").error_text(), "validation.git_sync_remote_url.credentials");

    json settings = loaded;
    // A new path and a new value make this a real change of the remote, and "hunter3" can be in
    // the file only if the refused save wrote it.
    settings["gitSync"]["remoteUrl"] = "https://host.invalid/other.git?" + name + "=hunter3";
    const std::string before = read_file(file);
    EXPECT_FALSE(driver_->call("save_settings", {{"settings", settings}}).ok);
    EXPECT_EQ(read_file(file), before);
    EXPECT_EQ(read_file(file).find("hunter3"), std::string::npos);
    // Lets the old driver go before the next round rewrites the config and creates a new driver
    // for the same home.
    driver_.reset();
  }
  EXPECT_FALSE(fs::exists(workspace() / ".git"));
}

// A remote that git or ssh reads as an option was stored, and a sync then
// handed it to git. The save refuses each such address and keeps the file.
TEST_F(GitSyncThroughTheDriver, ASaveRefusesARemoteThatGitOrSshWouldTakeForAnOption) {
  start("  enabled: false\n  remote_url: " + remote().string() + "\n");
  const fs::path file = workspace() / ".system" / "config.yaml";
  const json loaded = call_ok("load_settings_fast");
  const std::string before = read_file(file);
  // The cases are a leading dash, a host that starts with a dash (plain, as "%2D" or in brackets),
  // the "host:path" form, and a line feed, carriage return or NUL inside a path. The NUL case
  // gives its length of 2, because without it the string would end at the NUL and add nothing to
  // the valid path.
  for (const std::string& address :
       {std::string("-oProxyCommand=touch /tmp/x"), std::string("--upload-pack=touch /tmp/x"),
        std::string("ssh://-oProxyCommand=touch%20x/repo"), std::string("ssh://%2DoProxyCommand=x/repo"),
        std::string("ssh://git@%2doProxyCommand=x/repo"), std::string("git+ssh://[%2DoProxyCommand=x]/repo"),
        std::string("-oProxyCommand=x:repo"), std::string("git@-oProxyCommand=x:repo"),
        remote().string() + "\n[core]\n\tsshCommand=x", remote().string() + "\rx",
        remote().string() + std::string("\0x", 2)}) {
    json settings = loaded;
    settings["gitSync"]["remoteUrl"] = address;
    settings["gitSync"]["enabled"] = true;
    auto reply = driver_->call("save_settings", {{"settings", settings}});
    EXPECT_EQ(reply.error_text(), "validation.request.invalid") << address;
    EXPECT_EQ(read_file(file), before) << address;
  }
  // An ordinary ssh address is accepted with the same settings otherwise, so the refusals above
  // are not caused by the scheme. It starts from the loaded settings, where sync is disabled.
  json settings = loaded;
  settings["gitSync"]["remoteUrl"] = "ssh://git@host.invalid/notes.git";
  auto saved = driver_->call("save_settings", {{"settings", settings}});
  EXPECT_TRUE(saved.ok) << saved.error_text();
  EXPECT_NE(read_file(file).find("ssh://git@host.invalid/notes.git"), std::string::npos);
}

}  // namespace
}  // namespace qv::test
