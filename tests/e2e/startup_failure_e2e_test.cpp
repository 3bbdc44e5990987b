// The real program while it starts: the window shell's own start-up path, not
// the headless driver's, when the start-up fails and while it is held up.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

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

// A start-up that fails with a page on screen: the program prints its line,
// the window says why in place of every screen and lets no call through, and
// closing it ends the program with status 101.
class FailedStart : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    options_ = {display_->name(), QV_E2E_BINARY, home(), dir_.path()};
    options_.attach_to_port = free_loopback_port();
  }

  std::filesystem::path home() const { return dir_.path() / "home"; }
  std::filesystem::path workspace() const { return home() / "Documents" / "quorvellin"; }

  // Starts the program, behind the command prefix when one is given, as
  // start_program does.
  ChildProcess start(const std::vector<std::string>& prefix) {
    auto environment = program_environment(options_);
    environment["WEBKIT_INSPECTOR_SERVER"] = fmt::format("127.0.0.1:{}", options_.attach_to_port);
    std::vector<std::string> argv = prefix;
    argv.push_back(options_.binary.string());
    argv.push_back("--automation");
    return ChildProcess(argv, environment, dir_ / "program.log");
  }

  void expect_failure_screen_then_101(ChildProcess& program, const std::string& line, const std::string& reason) {
    session_ = std::make_unique<WebDriverSession>(options_);
    auto& session = *session_;
    ASSERT_EQ(session.wait_for("return document.querySelector('.startup-failure__reason')?.textContent ?? null;", 30s),
              nlohmann::json(reason))
        << logs();
    EXPECT_EQ(text_of(".startup-failure__title"), nlohmann::json("The program could not start"));
    EXPECT_FALSE(session.execute("return !!document.querySelector('.application-shell');"));
    // No call reaches the program that could not start: it gets the error.
    const auto answered = call("return await bridge.invoke('filesystem_foundation_status');");
    EXPECT_TRUE(answered.contains("error")) << answered.dump();
    save_screenshot("startup-failure");
    // The page stays until the user closes the window; then the status is the start-up's.
    EXPECT_FALSE(program.wait_for_exit(200ms).has_value()) << logs();
    session_.reset();
    ASSERT_EQ(request_window_close(display_->name()), 1);
    EXPECT_EQ(program.wait_for_exit(30s), 101) << logs();
    const std::string log = read_file(dir_ / "program.log");
    EXPECT_NE(log.find(line + "\n"), std::string::npos) << log;
    EXPECT_EQ(log.find(line), log.rfind(line)) << log;
  }

  WebDriverSession::Options options_;
};

TEST_F(FailedStart, APerUserDirectoryThatIsAFileIsShownAndClosingTheWindowExitsWith101) {
  // The per-user directory is a file, so the workspace registry cannot be made.
  std::filesystem::create_directories(home());
  std::ofstream(home() / ".quorvellin").put('x');
  auto program = start({});
  const auto per_user = (home() / ".quorvellin").string();
  const std::string reason =
      "failed to lock workspace registry " + per_user + "/config.yaml.lock: Not a directory (os error 20)";
  expect_failure_screen_then_101(program, "Failed to setup app: infrastructure error: " + reason, reason);
  EXPECT_FALSE(std::filesystem::exists(workspace()));
}

TEST_F(FailedStart, AReadOnlyWorkspaceIsNamedAsSuchAndClosingTheWindowExitsWith101) {
  if (std::system("unshare -rm true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no private mount namespace here";
  // A first start makes the workspace; the user closes the window.
  {
    auto first = start({});
    session_ = std::make_unique<WebDriverSession>(options_);
    ASSERT_TRUE(appears(".application-shell", 30s)) << logs();
    session_.reset();
    ASSERT_EQ(request_window_close(display_->name()), 1);
    ASSERT_EQ(first.wait_for_exit(30s), 0) << logs();
  }
  std::filesystem::remove(dir_ / "program.log");
  const auto database = workspace() / ".system" / "quorvellin.db";
  ASSERT_TRUE(std::filesystem::exists(database));
  const auto before = std::filesystem::last_write_time(database);
  // The workspace is then mounted read-only in a mount namespace of the program's own.
  auto program = start({"/usr/bin/unshare", "-rm", "/bin/sh", "-c", "mount --bind -o ro \"$0\" \"$0\" && exec \"$@\"",
                        workspace().string()});
  const std::string reason = "workspace '" + workspace().string() + "' is read-only and cannot be opened: '" +
                             workspace().string() + "' cannot be written: Read-only file system (os error 30)";
  expect_failure_screen_then_101(program, "Failed to setup app: infrastructure error: " + reason, reason);
  EXPECT_EQ(std::filesystem::last_write_time(database), before);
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
