#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dream/application/scheduler.hpp"

#include <regex>
#include <set>
#include <string_view>

#include "dream/application/scheduler_state.hpp"
#include "lib/ipc_command_table.hpp"
#include "lib/startup.hpp"
#include "settings/domain/settings_runtime_state.hpp"
#include "shared/infrastructure/app_database.hpp"
#include "support/collected_diagnostics.hpp"
#include "support/driver/driver_test_fixture.hpp"
#include "support/fake_app_handle.hpp"
#include "support/settings/in_memory_settings_secret_store.hpp"
#include "support/temp_dir.hpp"
#include "workspace/domain/quorvellin_home_layout.hpp"
#include "workspace/domain/workspace_layout.hpp"

namespace qv::test {
namespace {

using nlohmann::json;

std::unique_ptr<platform::PathResolver> paths(std::optional<std::filesystem::path> documents,
                                              std::optional<std::filesystem::path> home) {
  auto resolver = std::make_unique<FakePathResolver>();
  resolver->set_documents_dir(std::move(documents));
  resolver->set_home_dir(std::move(home));
  return resolver;
}

std::unique_ptr<HeadlessDriver> driver_for(const TempDir& home) {
  return driver_for_home(home.path());
}

TEST(Startup, FirstStartOnAnEmptyHomeCreatesTheRegistryAndTheDefaultWorkspace) {
  TempDir home;
  auto driver = driver_for(home);
  ASSERT_TRUE(driver->start());

  const auto root = home / "Documents" / "quorvellin";
  auto& state = driver->shell().state();
  auto workspace = state.try_get<workspace::WorkspaceLayout>();
  auto home_layout = state.try_get<workspace::QuorvellinHomeLayout>();
  ASSERT_TRUE(workspace);
  ASSERT_TRUE(home_layout);
  EXPECT_EQ(workspace->root(), root);
  EXPECT_EQ(home_layout->home_dir(), home.path());

  EXPECT_TRUE(std::filesystem::is_regular_file(home / ".quorvellin" / "config.yaml"));
  auto database = state.try_get<shared::AppDatabase>();
  ASSERT_TRUE(database);
  EXPECT_EQ(database->path(), root / ".system" / "quorvellin.db");
  EXPECT_TRUE(std::filesystem::is_regular_file(root / ".system" / "quorvellin.db"));
  for (const char* entry : {"notes", "wiki", "wiki/archive", ".system", "SCHEMA.md", ".gitignore"}) {
    EXPECT_TRUE(std::filesystem::exists(root / entry)) << entry;
  }
  auto listed = driver->call("list_workspaces");
  ASSERT_TRUE(listed.ok) << listed.value;
  EXPECT_EQ(listed.value["activeWorkspaceRoot"], root.string());
  ASSERT_EQ(listed.value["knownWorkspaces"].size(), 1u);
  EXPECT_EQ(listed.value["knownWorkspaces"][0]["rootPath"], root.string());
}

TEST(Startup, TheStoredSettingsAndDreamScheduleBecomeTheSharedState) {
  TempDir home;
  const auto root = home / "Documents" / "quorvellin";
  write_file(root / ".system" / "config.yaml", "version: 1\ndream:\n  schedule: \"30 2 * * 1\"\n");
  auto driver = driver_for(home);
  ASSERT_TRUE(driver->start());
  auto& state = driver->shell().state();
  auto settings = state.try_get<settings::SettingsRuntimeState>();
  auto scheduler = state.try_get<dream::DreamSchedulerState>();
  ASSERT_TRUE(settings);
  ASSERT_TRUE(scheduler);
  EXPECT_EQ(settings->load()->dream_schedule, "30 2 * * 1");
  EXPECT_EQ(scheduler->schedule()->text(), "30 2 * * 1");
  auto loaded = driver->call("load_settings_fast");
  ASSERT_TRUE(loaded.ok) << loaded.value;
  EXPECT_EQ(loaded.value["dreamSchedule"], "30 2 * * 1");
}

TEST(Startup, AnInvalidStoredScheduleFallsBackToTheDefaultWithAWarning) {
  auto valid = lib::load_startup_dream_schedule("15 4 * * *");
  EXPECT_EQ(valid.schedule.text(), "15 4 * * *");
  EXPECT_FALSE(valid.warning);

  auto four_fields = lib::load_startup_dream_schedule("0 3 * *");
  EXPECT_EQ(four_fields.schedule.text(), "0 3 * * *");
  ASSERT_TRUE(four_fields.warning);
  EXPECT_EQ(*four_fields.warning,
            "invalid persisted dream_schedule `0 3 * *`; Dream fell back to default schedule: validation error: "
            "dream_schedule must contain 5 fields, got 4");

  TempDir home;
  write_file(home / "Documents" / "quorvellin" / ".system" / "config.yaml",
             "version: 1\ndream:\n  schedule: \"0 3 * *\"\n");
  auto driver = driver_for(home);
  test::CollectedDiagnostics diagnostics;
  const auto started = driver->start();
  const std::string stderr_text = diagnostics.take();
  ASSERT_TRUE(started);
  EXPECT_EQ(driver->shell().state().try_get<dream::DreamSchedulerState>()->schedule()->text(), "0 3 * * *");
  // The warning is the dream's last failure now, shown by the status command.
  (void)stderr_text;
  const auto status = driver->shell().state().try_get<dream::DreamExecutionState>()->snapshot().value();
  EXPECT_EQ(status.last_result, dream::DreamLastResult::failed(*four_fields.warning));
}

TEST(Startup, AStoredGitRemoteWithAPasswordDoesNotStopTheStartAndIsNeverEchoed) {
  TempDir home;
  write_file(home / "Documents" / "quorvellin" / ".system" / "config.yaml",
             "version: 1\ngit_sync:\n  remote_url: https://me:hunter2@host/notes.git\n");
  auto driver = driver_for(home);
  test::CollectedDiagnostics diagnostics;
  const auto started = driver->start();
  auto loaded = driver->call("load_settings_fast");
  const std::string stderr_text = diagnostics.take();
  ASSERT_TRUE(started) << started.error().display();
  ASSERT_TRUE(loaded.ok) << loaded.value;
  EXPECT_EQ(loaded.value["gitSync"]["remoteUrl"], "https://***@host/notes.git");
  EXPECT_EQ(stderr_text.find("hunter2"), std::string::npos);
}

TEST(Startup, AForeignConfigFileInAWorkspaceFolderIsLeftAloneAndTheStartGoesOn) {
  TempDir home;
  const auto root = home / "Documents" / "quorvellin";
  write_file(root / "config.yaml", "version: 3\n");
  const auto elsewhere = home / "project";
  write_file(elsewhere / "config.yaml", "name: something else\nversion: 3\n");
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "first start" : "second start");
    auto driver = driver_for(home);
    test::CollectedDiagnostics diagnostics;
    const auto started = driver->start();
    const std::string stderr_text = diagnostics.take();
    ASSERT_TRUE(started) << started.error().display();
    if (start == 0) {
      EXPECT_NE(stderr_text.find((root / "config.yaml").string() + " was left in place and not used: "),
                std::string::npos)
          << stderr_text;
      auto opened = driver->call("open_workspace", json{{"rootPath", elsewhere.string()}});
      ASSERT_TRUE(opened.ok) << opened.value;
      ASSERT_TRUE(opened.value.contains("notices")) << opened.value;
      EXPECT_NE(opened.value["notices"][0].get<std::string>().find("unsupported settings config version `3`"),
                std::string::npos);
    }
  }
  EXPECT_EQ(read_file(root / "config.yaml"), "version: 3\n");
  EXPECT_EQ(read_file(root / ".system" / "config.yaml"), "version: 1\n");
  EXPECT_EQ(read_file(elsewhere / "config.yaml"), "name: something else\nversion: 3\n");
}

TEST(Startup, ALaterStartOpensTheActiveWorkspaceOfTheRegistry) {
  TempDir home;
  const auto other = home / "elsewhere";
  {
    auto first = driver_for(home);
    ASSERT_TRUE(first->start());
    auto created = first->call("create_workspace", json{{"rootPath", other.string()}});
    ASSERT_TRUE(created.ok) << created.value;
    auto switched = first->call("switch_workspace", json{{"rootPath", other.string()}});
    ASSERT_TRUE(switched.ok) << switched.value;
    EXPECT_EQ(first->shell().process_control.restart_requests(), 1);
  }
  auto second = driver_for(home);
  ASSERT_TRUE(second->start());
  EXPECT_EQ(second->shell().state().try_get<workspace::WorkspaceLayout>()->root(), other);
}

TEST(Startup, AFailedStepAbortsBeforeAnythingIsRegistered) {
  TempDir home;
  write_file(home / "broken" / ".quorvellin" / "config.yaml", "version: 7\n");
  // A settings file that does not parse.
  write_file(home / "badsettings" / "Documents" / "quorvellin" / ".system" / "config.yaml", "version: [1\n");
  // A database path that is a directory cannot be opened.
  std::filesystem::create_directories(home / "nodb" / "Documents" / "quorvellin" / ".system" / "quorvellin.db");
  const auto system_dir = [&](const char* name) {
    return (home / name / "Documents" / "quorvellin" / ".system").string();
  };
  const struct {
    std::optional<std::filesystem::path> documents;
    std::optional<std::filesystem::path> home;
    std::string display;
  } cases[] = {
      {std::nullopt, home.path(),
       "infrastructure error: failed to resolve documents directory: documents directory is not set"},
      {home / "Documents", std::nullopt,
       "infrastructure error: failed to resolve home directory: home directory is not set"},
      {home / "Documents", std::filesystem::path(), "validation error: home directory path must not be empty"},
      // A registry that cannot be read stops the start rather than being replaced.
      {home / "Documents", home / "broken",
       "infrastructure error: failed to parse workspace registry " +
           (home / "broken" / ".quorvellin" / "config.yaml").string() +
           ": missing field `active_workspace_root` at line 1 column 1"},
      {home / "nodb" / "Documents", home / "nodb",
       "infrastructure error: failed to open database " + system_dir("nodb") +
           "/quorvellin.db: unable to open database file"},
      {home / "badsettings" / "Documents", home / "badsettings",
       "infrastructure error: failed to parse settings config " + system_dir("badsettings") +
           "/config.yaml: yaml-cpp: error at line 2, column 1: end of sequence flow not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    HeadlessDriver driver(paths(c.documents, c.home));
    auto started = driver.start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().display(), c.display);
    EXPECT_FALSE(driver.shell().state().try_get<workspace::WorkspaceLayout>());
    EXPECT_FALSE(driver.shell().state().try_get<workspace::QuorvellinHomeLayout>());
    EXPECT_FALSE(driver.shell().state().try_get<shared::AppDatabase>());
    EXPECT_FALSE(driver.shell().state().try_get<settings::SettingsRuntimeState>());
  }
  EXPECT_EQ(read_file(home / "broken" / ".quorvellin" / "config.yaml"), "version: 7\n");
}

// The keychain store is built once and handed to every command; one registered
// before start-up (a test's, in memory) is kept and is the one they use.
TEST(Startup, AStoreRegisteredBeforeStartUpIsTheOneTheCommandsUse) {
  TempDir home;
  auto driver = driver_for(home);
  auto secrets = std::make_shared<settings::InMemorySettingsSecretStore>();
  ASSERT_TRUE(secrets->save(settings::SettingsSecretKey::OpenAiApiKey, "sk-in-memory"));
  driver->shell().state().manage<settings::SettingsSecretStore>(secrets);
  ASSERT_TRUE(driver->start());
  EXPECT_EQ(driver->shell().state().try_get<settings::SettingsSecretStore>(), secrets);
  const auto status = driver->call("load_settings_secret_status");
  ASSERT_TRUE(status.ok) << status.error_text();
  EXPECT_EQ(status.value["openaiApiKeyConfigured"], true);
  EXPECT_EQ(status.value["claudeApiKeyConfigured"], false);
  const auto probe = driver->call("probe_llm_provider_status", {{"llmMode", "openai-api"}});
  ASSERT_TRUE(probe.ok) << probe.error_text();
  EXPECT_EQ(probe.value["state"], "ready") << probe.value.dump();
}

TEST(Startup, EveryCommandIsAnsweredAfterAStart) {
  TempDir home;
  auto driver = driver_for(home);
  ASSERT_TRUE(driver->start());
  // These read the keychain, whose answer depends on the session's Secret
  // Service; the settings tests cover them.
  // "start_recording" opens the microphone, which a test machine may lack or have.
  const std::set<std::string_view> keychain_commands = {"load_settings", "load_settings_secret_status",
                                                        "start_recording"};
  int missing_key_answers = 0;
  for (const auto& entry : lib::ipc::command_table()) {
    SCOPED_TRACE(std::string(entry.name));
    // An empty arguments object: a handler with a required argument answers that
    // its key is missing; one without runs and succeeds.
    auto reply = driver->call(std::string(entry.name), json::object());
    if (entry.run == nullptr) {
      EXPECT_EQ(reply.error_text(), fmt::format("command `{}` is not available yet", entry.name));
      continue;
    }
    if (keychain_commands.contains(entry.name) || reply.ok) continue;
    const std::regex missing_key(
        fmt::format("invalid args `(\\w+)` for command `{0}`: command {0} missing required key \\1", entry.name));
    EXPECT_TRUE(std::regex_match(reply.error_text(), missing_key)) << reply.error_text();
    ++missing_key_answers;
  }
  EXPECT_GE(missing_key_answers, 10);
  EXPECT_EQ(driver->call("no_such_command").error_text(), "Command no_such_command not found");
}

}  // namespace
}  // namespace qv::test
