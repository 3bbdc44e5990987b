// The real program while it starts: the window shell's own start-up path, not
// the headless driver's, when the start-up fails and while it is held up.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e/window_test.hpp"
#include "support/wait_until.hpp"

namespace qv::test::e2e {
namespace {

using namespace std::chrono_literals;

// Whether a process waits in flock for the file with this inode, as the
// kernel's table of locks shows a blocked request ("->").
bool flock_waited_for(ino_t inode) {
  std::ifstream locks("/proc/locks");
  const std::string file = ":" + std::to_string(inode) + " ";
  for (std::string line; std::getline(locks, line);) {
    if (line.find("-> FLOCK") != std::string::npos && line.find(file) != std::string::npos) return true;
  }
  return false;
}

// The program on a display of its own; each test starts it as it needs.
using ProgramStart = WindowTest;

TEST_F(ProgramStart, AFailedSetupPrintsItsLineAndExitsWithStatus101) {
  const auto& dir = dir_;

  // The per-user directory is a file, so the workspace registry cannot be made.
  const auto home = dir / "home";
  std::filesystem::create_directories(home);
  std::ofstream(home / ".quorvellin").put('x');

  std::map<std::string, std::string> environment = {
      {"DISPLAY", display_->name()},
      {"HOME", home.string()},
      {"XDG_CONFIG_HOME", (home / "config").string()},
      {"XDG_DATA_HOME", (home / "data").string()},
      {"XDG_CACHE_HOME", (home / "cache").string()},
      {"XDG_RUNTIME_DIR", (home / "runtime").string()},
      {"NO_AT_BRIDGE", "1"},
      // No session bus, so none is started for the display to outlive the test.
      {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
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

// The test holds the per-user registry's lock, so the start-up sequence stops
// there until the test lets go (a named pipe in place of a file no longer holds
// it: only regular files are read). The window and the page do not wait for it;
// the page's calls do.
TEST_F(ProgramStart, ACommandSentDuringSetUpWaitsAndThenAnswers) {
  const auto& dir = dir_;
  const auto home = dir / "home";
  const auto workspace = home / "Documents" / "quorvellin";
  // Start-up takes the registry's file lock before it opens the workspace: holding it here keeps start-up waiting
  // there, with the frame painted, for as long as the test wants.
  const auto app_dir = home / ".quorvellin";
  std::filesystem::create_directories(app_dir);
  const int registry_lock = ::open((app_dir / "config.yaml.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(registry_lock, 0);
  ASSERT_EQ(::flock(registry_lock, LOCK_EX), 0);

  session_ =
      std::make_unique<WebDriverSession>(WebDriverSession::Options{display_->name(), QV_E2E_BINARY, home, dir.path()});
  auto& session = *session_;
  ASSERT_EQ(session.wait_for("return !!document.querySelector('.app-frame')", 20s), nlohmann::json(true))
      << session_logs(dir.path());
  session.execute(
      "window.__early = 'pending';"
      "window.__QUORVELLIN_TEST__.invoke('filesystem_foundation_status').then("
      "  v => { window.__early = { value: v }; }, e => { window.__early = { error: String(e) }; });");
  // Held at the registry lock: start-up waits for it, as the kernel's table
  // of locks shows...
  struct stat lock_file{};
  ASSERT_EQ(::stat((app_dir / "config.yaml.lock").c_str(), &lock_file), 0);
  ASSERT_TRUE(wait_until([&] { return flock_waited_for(lock_file.st_ino); })) << session_logs(dir.path());
  // ... and our call has reached the program: a message sent after it, which
  // the bridge refuses at once without waiting for start-up, has its answer.
  EXPECT_EQ(session.execute_async("const done = arguments[arguments.length - 1];"
                                  "window.__QUORVELLIN_SHELL__.postMessage('42').then("
                                  "  () => done('answered'), (e) => done(String(e.message ?? e)));"),
            nlohmann::json("ipc message must be a JSON object"));
  // The frame is painted, its own check and ours wait.
  EXPECT_EQ(session.execute("return window.__early;"), nlohmann::json("pending"));
  EXPECT_EQ(session.execute("return document.querySelector('.app-frame').dataset.backend;"),
            nlohmann::json("checking"));

  // Letting go of the lock lets start-up go on, and the waiting call answers.
  ::close(registry_lock);

  const auto answered = session.wait_for("return window.__early === 'pending' ? null : window.__early;", 20s);
  ASSERT_TRUE(answered.contains("value")) << answered.dump() << session_logs(dir.path());
  EXPECT_EQ(answered["value"].value("rootPath", ""), workspace.string());
  EXPECT_EQ(session.wait_for("const s = document.querySelector('.app-frame').dataset.backend;"
                             "return s === 'checking' ? null : s;",
                             10s),
            nlohmann::json("connected"));
}

}  // namespace
}  // namespace qv::test::e2e
