// The real program when its start-up fails: the window shell's own failure path,
// not the headless driver's.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <unistd.h>

#include "e2e/webdriver_session.hpp"
#include "support/temp_dir.hpp"

namespace qv::test::e2e {
namespace {

using namespace std::chrono_literals;

TEST(ProgramStart, AFailedSetupPrintsItsLineAndExitsWithStatus101) {
  TempDir dir;
  std::string error;
  auto display = VirtualDisplay::start(dir / "xvfb.log", error);
  if (!display) GTEST_SKIP() << "Xvfb could not start, so the program cannot be started: " << error;

  // The per-user directory is a file, so the workspace registry cannot be made.
  const auto home = dir / "home";
  std::filesystem::create_directories(home);
  std::ofstream(home / ".quorvellin").put('x');

  std::map<std::string, std::string> environment = {
      {"DISPLAY", display->name()},
      {"HOME", home.string()},
      {"XDG_CONFIG_HOME", (home / "config").string()},
      {"XDG_DATA_HOME", (home / "data").string()},
      {"XDG_CACHE_HOME", (home / "cache").string()},
      {"XDG_RUNTIME_DIR", (home / "runtime").string()},
      {"NO_AT_BRIDGE", "1"},
  };
  if (::geteuid() == 0) environment["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1";
  std::filesystem::create_directories(home / "runtime");
  std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
  ChildProcess program({QV_E2E_BINARY}, environment, dir / "program.log");

  EXPECT_EQ(program.wait_for_exit(60s), 101);
  // The one-instance check lives in the same directory, so it says once that it
  // is skipped; the set-up failure is then the only other line.
  const auto per_user = (home / ".quorvellin").string();
  EXPECT_EQ(read_file(dir / "program.log"),
            "[instance] starting without the one-instance check: failed to create " + per_user +
                ": Not a directory\n"
                "Failed to setup app: infrastructure error: failed to lock workspace registry " +
                per_user + "/config.yaml.lock: Not a directory (os error 20)\n");
  EXPECT_FALSE(std::filesystem::exists(home / "Documents" / "quorvellin"));
}

}  // namespace
}  // namespace qv::test::e2e
