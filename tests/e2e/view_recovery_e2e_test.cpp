// The window when the page's own process ends under it: the test kills that
// process as a crash would, and the window must come back with what the user
// had open, tell the user, and after repeated ends ask whether to go on.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "e2e/window_test.hpp"
#include "support/wait_until.hpp"

namespace qv::test::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The processes of this test's program whose short name is the given one: the
// program and its helpers all carry the test's own HOME.
std::vector<pid_t> processes_named(const std::string& name, const std::filesystem::path& home) {
  std::vector<pid_t> found;
  const std::string home_entry = "HOME=" + home.string();
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string id = entry.path().filename().string();
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string comm_name;
    if (!std::getline(comm, comm_name) || comm_name != name) continue;
    std::ifstream environ(entry.path() / "environ", std::ios::binary);
    const std::string variables((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
    std::string::size_type start = 0;
    bool ours = false;
    while (start < variables.size() && !ours) {
      const auto end = variables.find('\0', start);
      ours = variables.compare(start, (end == std::string::npos ? variables.size() : end) - start, home_entry) == 0;
      start = end == std::string::npos ? variables.size() : end + 1;
    }
    if (ours) found.push_back(static_cast<pid_t>(std::stol(id)));
  }
  return found;
}

// The kernel truncates the web process's name to fifteen characters.
const std::string kWebProcess = "WebKitWebProces";

// The test starts the program itself: WebDriver ends its session when the
// page's process ends, and a new session attaches to the same program.
class ViewRecovery : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    options_ = {display_->name(), QV_E2E_BINARY, home(), dir_.path(), {{"GTK_THEME", "Adwaita"}}};
    options_.attach_to_port = free_loopback_port();
    program_ = start_program(options_);
    attach();
    complete_setup();
    ASSERT_EQ(session_->wait_for("return !!document.querySelector('.cm-content');", 20s), json(true)) << logs();
  }

  void attach() {
    session_.reset();
    session_ = std::make_unique<WebDriverSession>(options_);
    ASSERT_EQ(session_->wait_for(
                  "return !!window.__QUORVELLIN_TEST__ && !!document.querySelector('.application-shell')", 20s),
              json(true))
        << logs();
  }

  std::filesystem::path home() const { return dir_.path() / "home"; }

  // Ends the page's process as a crash would and answers its pid.
  pid_t kill_web_process() {
    const auto web = processes_named(kWebProcess, home());
    EXPECT_EQ(web.size(), 1u) << logs();
    if (web.empty()) return -1;
    ::kill(web.front(), SIGKILL);
    return web.front();
  }

  // A new page process is up and the page has started again in it.
  void expect_page_back(pid_t ended) {
    ASSERT_TRUE(wait_until(
        [&] {
          const auto web = processes_named(kWebProcess, home());
          return web.size() == 1 && web.front() != ended;
        },
        20s))
        << logs();
    ASSERT_NO_FATAL_FAILURE(attach());
    ASSERT_EQ(session_->wait_for(
                  "return !!document.querySelector('.cm-content') && !!document.querySelector('.editor-tab');", 20s),
              json(true))
        << logs();
  }

  json toast_titles() {
    return session_->execute("return [...document.querySelectorAll('.toast__title')].map((t) => t.textContent);");
  }

  WebDriverSession::Options options_;
  ChildProcess program_;
};

TEST_F(ViewRecovery, TheWindowReloadsTheViewAndAsksAfterASecondEndWithinAMinute) {
  // A note the user wrote and saved, open in its tab.
  session_->click(session_->find_element(".cm-content"));
  session_->type_text("# Recovery\n\nkept through the crash");
  const auto key = session_->wait_for(
      "const tab = document.querySelector('.editor-tab[data-active=\"true\"]');"
      "const saved = document.querySelector('.text-editor').dataset.saveStatus === 'saved';"
      "return saved && tab.dataset.tabKey.startsWith('note:') ? tab.dataset.tabKey : null;",
      10s);
  ASSERT_TRUE(key.is_string()) << logs();

  // The first end: the page comes back by itself with the note's tab and text,
  // says why, and answers the user again.
  const pid_t first = kill_web_process();
  expect_page_back(first);
  ASSERT_EQ(session_->wait_for(fmt::format("return document.querySelector('.editor-tab[data-active=\"true\"]')"
                                           "?.dataset.tabKey === {} && window.__QUORVELLIN_TEST_EDITOR__"
                                           "?.text().includes('kept through the crash');",
                                           key.dump()),
                               10s),
            json(true))
      << logs();
  EXPECT_EQ(toast_titles(), json::array({"View restarted"}));
  EXPECT_EQ(session_->current_url(), "quorvellin://localhost/index.html");
  save_screenshot("view-restarted-light");
  click(".status-footer__settings");
  ASSERT_EQ(
      session_->wait_for("return document.querySelector('.application-shell').dataset.screen === 'settings';", 5s),
      json(true));

  // Ending again within the minute asks the user; the test answers in place of
  // the native question: Reload loads the page once more.
  ASSERT_EQ(call("return await bridge.invoke('__qv_test_queue_recovery_answer', { answer: 'reload' });"),
            json({{"value", nullptr}}));
  const pid_t second = kill_web_process();
  expect_page_back(second);

  // Quit ends the program, and with it its hold on the single-instance lock.
  ASSERT_EQ(call("return await bridge.invoke('__qv_test_queue_recovery_answer', { answer: 'quit' });"),
            json({{"value", nullptr}}));
  kill_web_process();
  EXPECT_EQ(program_.wait_for_exit(20s), 0) << logs();
}

TEST_F(ViewRecovery, KeysTypedJustBeforeTheViewEndsComeBackAndReachTheDisk) {
  // A saved note with words typed after its save, and a new note never saved:
  // the page ends before either autosave pause is over.
  session_->click(session_->find_element(".cm-content"));
  session_->type_text("# Late words\n\nsaved part");
  const auto key = session_->wait_for(
      "const tab = document.querySelector('.editor-tab[data-active=\"true\"]');"
      "const saved = document.querySelector('.text-editor').dataset.saveStatus === 'saved';"
      "return saved && tab.dataset.tabKey.startsWith('note:') ? tab.dataset.tabKey : null;",
      10s);
  ASSERT_TRUE(key.is_string()) << logs();
  session_->type_text(" and the last ones");
  session_->press_keys({kControl, "t"});
  ASSERT_EQ(session_->wait_for("return document.querySelectorAll('.editor-tab').length === 2 || null;", 5s),
            json(true));
  session_->execute("document.querySelector('.cm-content').focus();");
  session_->press_keys({kControl, "a"});
  session_->type_text("# Never saved\n\nfresh text");
  ASSERT_EQ(session_->wait_for("return (document.querySelectorAll('.editor-tab[data-dirty=\"true\"]').length === 2 &&"
                               " document.querySelector('.text-editor').dataset.autosave === 'due') || null;",
                               5s),
            json(true))
      << logs();
  ASSERT_NO_FATAL_FAILURE(await_frames());

  const pid_t ended = kill_web_process();
  expect_page_back(ended);
  EXPECT_EQ(toast_titles(), json::array({"View restarted"}));
  const auto texts = [&] {
    return session_->execute(
        "return [...document.querySelectorAll('.editor-tab')].map((t) => t.dataset.tabKey + ' ' + t.textContent);");
  };
  // Each text is back in its tab, and the autosave writes them.
  ASSERT_EQ(session_->wait_for(fmt::format("return document.querySelectorAll('.editor-tab').length === 2 &&"
                                           " !!document.querySelector('.editor-tab[data-tab-key={}]') || null;",
                                           json(key.get<std::string>()).dump()),
                               10s),
            json(true))
      << texts() << logs();
  const auto note_file = [&](const std::string& part) {
    return wait_until(
        [&] {
          for (const auto& entry : std::filesystem::recursive_directory_iterator(workspace_root() / "notes")) {
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (content.find(part) != std::string::npos) return true;
          }
          return false;
        },
        15s);
  };
  click(fmt::format(".editor-tab[data-tab-key={}]", json(key.get<std::string>()).dump()));
  EXPECT_EQ(
      session_->wait_for(
          "return window.__QUORVELLIN_TEST_EDITOR__?.text().includes('saved part and the last ones') || null;", 10s),
      json(true))
      << texts();
  EXPECT_TRUE(note_file("saved part and the last ones")) << logs();
  click(fmt::format(".editor-tab:not([data-tab-key={}])", json(key.get<std::string>()).dump()));
  EXPECT_EQ(session_->wait_for("return window.__QUORVELLIN_TEST_EDITOR__?.text().includes('fresh text') || null;", 10s),
            json(true))
      << texts();
  EXPECT_TRUE(note_file("fresh text")) << logs();
}

}  // namespace
}  // namespace qv::test::e2e
