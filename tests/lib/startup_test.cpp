#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "filesystem/domain/quorvellin_home_layout.hpp"
#include "filesystem/domain/workspace_layout.hpp"
#include "lib/ipc_command_table.hpp"
#include "lib/startup.hpp"
#include "support/driver/environment_paths.hpp"
#include "support/driver/headless_driver.hpp"
#include "support/temp_dir.hpp"

namespace qv::test {
namespace {

using nlohmann::json;

std::unique_ptr<HeadlessDriver> driver_for(const TempDir& home) {
  return std::make_unique<HeadlessDriver>(std::make_unique<FixedPathResolver>(home / "Documents", home.path()));
}

TEST(Startup, FirstStartOnAnEmptyHomeRegistersTheDefaultWorkspaceAndTheHomeLayout) {
  TempDir home;
  auto driver = driver_for(home);
  ASSERT_TRUE(driver->start());

  auto& state = driver->shell().state();
  auto workspace = state.try_get<filesystem::WorkspaceLayout>();
  auto home_layout = state.try_get<filesystem::QuorvellinHomeLayout>();
  ASSERT_TRUE(workspace);
  ASSERT_TRUE(home_layout);
  EXPECT_EQ(workspace->root(), home / "Documents" / "quorvellin");
  EXPECT_EQ(home_layout->home_dir(), home.path());
}

TEST(Startup, AFailedStepAbortsBeforeAnythingIsRegistered) {
  TempDir home;
  const struct {
    std::optional<std::filesystem::path> documents;
    std::optional<std::filesystem::path> home;
    const char* display;
  } cases[] = {
      {std::nullopt, home.path(), "infrastructure error: failed to resolve documents directory: no documents directory"},
      {home / "Documents", std::nullopt, "infrastructure error: failed to resolve home directory: no home directory"},
      {home / "Documents", std::filesystem::path(), "validation error: home directory path must not be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    HeadlessDriver driver(std::make_unique<FixedPathResolver>(c.documents, c.home));
    auto started = driver.start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().display(), c.display);
    EXPECT_EQ(lib::setup_failure_message(started.error()), std::string("Failed to setup app: ") + c.display);
    EXPECT_FALSE(driver.shell().state().try_get<filesystem::WorkspaceLayout>());
    EXPECT_FALSE(driver.shell().state().try_get<filesystem::QuorvellinHomeLayout>());
  }
}

TEST(Startup, EveryCommandIsAnsweredAfterAStart) {
  TempDir home;
  auto driver = driver_for(home);
  ASSERT_TRUE(driver->start());
  for (const auto& entry : lib::ipc::command_table()) {
    SCOPED_TRACE(std::string(entry.name));
    // An empty arguments object: commands with required arguments answer with
    // the invalid-args text, the others run.
    auto reply = driver->call(std::string(entry.name), json::object());
    if (!reply.ok) {
      EXPECT_FALSE(reply.error_text().empty());
    }
  }
  EXPECT_EQ(driver->call("no_such_command").error_text(), "Command no_such_command not found");
}

}  // namespace
}  // namespace qv::test
