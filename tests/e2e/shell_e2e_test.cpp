// The program's window, bridge and navigation rules as the page sees them:
// the real binary under Xvfb, driven through WebKitWebDriver with --automation.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "e2e/window_test.hpp"
#include "support/wait_until.hpp"

namespace qv::test::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class ShellWindow : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    install_default_browser();
    session_ = std::make_unique<WebDriverSession>(
        WebDriverSession::Options{display_->name(), QV_E2E_BINARY, dir_ / "home", dir_.path()});
    // The page has loaded and exposed the bridge for the tests.
    ASSERT_EQ(session_->wait_for("return !!window.__QUORVELLIN_TEST__", 20s), json(true)) << logs();
  }

  // The desktop's default http handler, for this test's own XDG directories: a
  // script that writes down the address it was asked to open. It is in place
  // before the program starts, as a user's browser would be, so the program's
  // first look at the desktop's applications already finds it.
  void install_default_browser() {
    const auto home = dir_ / "home";
    const auto handler = dir_ / "record-url";
    // Written beside and renamed, so the file appears with the whole line in it.
    write_file(handler, fmt::format("#!/bin/sh\nprintf '%s\\n' \"$1\" > '{0}.part' && mv '{0}.part' '{0}'\n",
                                    opened_url_file().string()));
    std::filesystem::permissions(handler, std::filesystem::perms::owner_all);
    write_file(home / "data" / "applications" / "qv-test-browser.desktop",
               fmt::format("[Desktop Entry]\nType=Application\nName=Test Browser\nExec={} %u\n"
                           "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n",
                           handler.string()));
    write_file(home / "config" / "mimeapps.list",
               "[Default Applications]\nx-scheme-handler/http=qv-test-browser.desktop\n"
               "x-scheme-handler/https=qv-test-browser.desktop\n");
  }
  std::filesystem::path opened_url_file() const { return dir_ / "opened.txt"; }

  // Whether the program said it refused to navigate to the address (it logs
  // each refusal), or says so within the timeout.
  bool navigation_refused(const std::string& url, std::chrono::milliseconds timeout = 20s) {
    return wait_until(
        [&] { return read_file(dir_ / "webdriver.log").find("refused navigation to " + url) != std::string::npos; },
        timeout);
  }
};

TEST_F(ShellWindow, OpensAt1280By800WithTheEmbeddedStartPage) {
  EXPECT_EQ(session_->current_url(), "quorvellin://localhost/index.html");
  // The bridge is exposed before the first render, which may still be pending.
  ASSERT_EQ(session_->wait_for("return !!document.querySelector('.app-frame')", 10s), json(true)) << logs();
  const auto page = session_->execute(
      "return { width: window.innerWidth, height: window.innerHeight, title: document.title,"
      " lang: document.documentElement.lang, framed: !!document.querySelector('.app-frame') };");
  EXPECT_EQ(page, json({{"width", 1280}, {"height", 800}, {"title", "quorvellin"}, {"lang", "en"}, {"framed", true}}));

  // The frame's one backend call went through the bridge and the dispatcher to
  // the workspace the program started with: the default one under Documents.
  const auto backend = session_->wait_for(
      "const s = document.querySelector('.app-frame').dataset.backend;"
      "return s === 'checking' ? null : s;",
      10s);
  EXPECT_EQ(backend, json("connected")) << session_->execute("return document.body.innerText;") << logs();
  const auto workspace = (dir_ / "home" / "Documents" / "quorvellin").string();
  EXPECT_EQ(session_->execute("return document.querySelector('.app-frame').dataset.workspaceRoot;"), json(workspace));

  // The start page's policy lets no inline script run: one inserted would
  // run at once, and the page hears of the refusal.
  const auto inline_script = session_->execute_async(
      "const done = arguments[arguments.length - 1];"
      "document.addEventListener('securitypolicyviolation',"
      "  (e) => done({ ran: window.__inlineRan === true, directive: e.effectiveDirective }), { once: true });"
      "const s = document.createElement('script'); s.textContent = 'window.__inlineRan = true;';"
      "document.head.appendChild(s);"
      "if (window.__inlineRan === true) done({ ran: true });");
  EXPECT_EQ(inline_script.value("ran", true), false) << inline_script.dump();
  EXPECT_TRUE(inline_script.value("directive", "").starts_with("script-src")) << inline_script.dump();
}

TEST_F(ShellWindow, InvokeResolvesWithTheResultAndRejectsWithTheErrorText) {
  EXPECT_EQ(call("return await bridge.invoke('__qv_test_echo', { text: 'hé', n: 3, list: [1, null] });"),
            json({{"value", {{"text", "hé"}, {"n", 3}, {"list", {1, nullptr}}}}}));
  EXPECT_EQ(call("return await bridge.invoke('__qv_test_fail', { message: 'validation.request.invalid' });"),
            json({{"error", "validation.request.invalid"}}));
  EXPECT_EQ(call("return await bridge.invoke('no_such_command', {});"),
            json({{"error", "Command no_such_command not found"}}));
}

TEST_F(ShellWindow, ThePageCallsTheGrantedShellOperationsAndNoOthers) {
  const auto home = (dir_ / "home").string();
  const auto answers = call(
      "const s = bridge.shell;"
      "return { version: await s.appVersion(),"
      "  appData: await s.resolveDirectory('appData'), home: await s.resolveDirectory('home'),"
      "  notes: await s.resolveDirectory('document', 'notes/a.md'),"
      "  view: { width: window.innerWidth * window.devicePixelRatio,"
      "          height: window.innerHeight * window.devicePixelRatio } };");
  ASSERT_TRUE(answers.contains("value")) << answers.dump() << logs();
  const auto& value = answers["value"];
  EXPECT_EQ(value["version"], "0.1.6");
  EXPECT_EQ(value["home"], home);
  EXPECT_EQ(value["appData"], home + "/data/app.quorvellin.desktop");
  EXPECT_TRUE(value["notes"].get<std::string>().ends_with("/notes/a.md")) << value.dump();
  // The view fills the window's configured size below its menu bar.
  EXPECT_EQ(value["view"], json({{"width", 1280}, {"height", 800}}));

  for (const auto* command : {"plugin:window|title", "plugin:window|set_title", "plugin:app|name", "plugin:tray|new"}) {
    EXPECT_EQ(call(fmt::format("return await bridge.invoke('{}', {{}});", command)),
              json({{"error", fmt::format("{} not allowed", command)}}));
  }
  EXPECT_EQ(call("return await bridge.shell.openUrl('file:///etc/passwd');"),
            json({{"error", "opening 'file:///etc/passwd' is not allowed"}}));
  // The page's own commands are never held back by the shell's rules.
  EXPECT_EQ(call("return await bridge.invoke('__qv_test_echo', { ok: 1 });"), json({{"value", {{"ok", 1}}}}));
}

TEST_F(ShellWindow, BackendEventsReachListenersUntilTheyUnsubscribe) {
  const auto seen = call(
      "const seen = [];"
      "const stop = await bridge.listen('qv-test-event', e => seen.push(e.payload));"
      "await bridge.invoke('__qv_test_emit', { event: 'qv-test-event', payload: { jobId: 'a', n: 1 } });"
      "await bridge.invoke('__qv_test_emit', { event: 'other-event', payload: 'ignored' });"
      // Events arrive in the order they were sent: once a later one has
      // come, an earlier one that was going to reach the listener has too.
      "const sentinel = async (n) => {"
      "  let arrive; const arrived = new Promise(r => { arrive = r; });"
      "  const off = await bridge.listen('qv-test-sentinel', e => { if (e.payload === n) arrive(); });"
      "  await bridge.invoke('__qv_test_emit', { event: 'qv-test-sentinel', payload: n });"
      "  await arrived; off();"
      "};"
      "await sentinel(1);"
      "stop();"
      "await bridge.invoke('__qv_test_emit', { event: 'qv-test-event', payload: 'after' });"
      "await sentinel(2);"
      "return seen;");
  EXPECT_EQ(seen, json({{"value", {{{"jobId", "a"}, {"n", 1}}}}}));
}

TEST_F(ShellWindow, ChannelMessagesArriveInOrderAndTheChannelCloses) {
  const auto result = call(
      "const seen = [];"
      "const channel = new bridge.Channel(m => seen.push(m.index));"
      "const count = await bridge.invoke('__qv_test_channel', { onEvent: channel, count: 200 });"
      "for (let i = 0; i < 50 && !channel.isClosed; i++) await new Promise(r => setTimeout(r, 50));"
      "return { count, closed: channel.isClosed, inOrder: seen.every((v, i) => v === i), length: seen.length };");
  EXPECT_EQ(result, json({{"value", {{"count", 200}, {"closed", true}, {"inOrder", true}, {"length", 200}}}}));
}

// A loopback web server standing in for any foreign origin: it records every
// request, so a test can tell whether the window ever reached it.
class ForeignOrigin {
 public:
  ForeignOrigin() {
    server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request.path);
      }
      response.set_content(
          "<script>fetch('quorvellin://localhost/__bridge/call?0a&1', {method: 'POST',"
          "body: JSON.stringify({command: '__qv_test_echo', args: {}})}).then(() => fetch('/invoked'));</script>",
          "text/html");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~ForeignOrigin() {
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

TEST_F(ShellWindow, PagesOfAnotherOriginNeverLoadSoTheyCannotInvoke) {
  ForeignOrigin foreign;
  session_->execute("location.href = arguments[0];", json::array({foreign.url("/navigated.html")}));
  // The page's policy blocks the frame before it asks for anything, and says so.
  const auto framed = session_->execute_async(
      "const done = arguments[arguments.length - 1];"
      "document.addEventListener('securitypolicyviolation',"
      "  (e) => done({ directive: e.effectiveDirective, blocked: e.blockedURI }), { once: true });"
      "const frame = document.createElement('iframe'); frame.src = arguments[0]; document.body.appendChild(frame);",
      json::array({foreign.url("/framed.html")}));
  EXPECT_EQ(framed.value("directive", ""), "frame-src") << framed.dump();
  EXPECT_TRUE(framed.value("blocked", "").starts_with(foreign.url(""))) << framed.dump();
  // The program decides on the navigation before any request could leave, and logs its refusal.
  EXPECT_TRUE(navigation_refused(foreign.url("/navigated.html"))) << logs();

  EXPECT_EQ(session_->current_url(), "quorvellin://localhost/index.html");
  EXPECT_TRUE(foreign.requests().empty()) << foreign.requests().front();
  // The program's own page still has the bridge.
  EXPECT_EQ(call("return await bridge.invoke('__qv_test_echo', { ok: true });"), json({{"value", {{"ok", true}}}}));
}

TEST_F(ShellWindow, AWebLinkTheUserClicksOpensInTheDefaultBrowserNotInTheWindow) {
  // Past the first-launch wizard, which would cover the link.
  session_->execute(
      "localStorage.setItem('quorvellin.shell-preferences.v1',"
      " JSON.stringify({ setupCompleted: true, startupGuideDismissed: true }));");
  session_->refresh();
  ASSERT_EQ(session_->wait_for("return !!window.__QUORVELLIN_TEST__ && !document.querySelector('.setup-flow')", 20s),
            json(true))
      << logs();
  const auto opened = opened_url_file();
  ForeignOrigin foreign;
  session_->execute(
      "const a = document.createElement('a'); a.id = 'external'; a.href = arguments[0]; a.textContent = 'external';"
      "a.style = 'position:fixed;top:200px;left:200px;font-size:40px'; document.body.appendChild(a);",
      json::array({foreign.url("/clicked.html")}));
  session_->click(session_->find_element("#external"));

  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(opened); }, 10s)) << logs();
  EXPECT_EQ(read_file(opened), foreign.url("/clicked.html") + "\n");
  EXPECT_EQ(session_->current_url(), "quorvellin://localhost/index.html");
  EXPECT_TRUE(foreign.requests().empty());
}

TEST_F(ShellWindow, ASecondLaunchForTheSameHomeBringsTheWindowForwardAndEnds) {
  // The same home as the running window; no display is needed to find it.
  // The limit only keeps a launch that hangs from holding the test: the
  // sanitizer build's start alone can take seconds on a loaded machine.
  const std::string command =
      fmt::format("env HOME='{}' timeout 120 '{}' 2>&1; echo \"exit=$?\"", (dir_ / "home").string(), QV_E2E_BINARY);
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[512];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  ::pclose(pipe);
  EXPECT_NE(output.find("already running for this user; its window was brought forward"), std::string::npos) << output;
  EXPECT_NE(output.find("exit=0"), std::string::npos) << output;
  // The first window is still there and serving.
  EXPECT_EQ(call("return await bridge.invoke('__qv_test_echo', { ok: true });"), json({{"value", {{"ok", true}}}}));
}

}  // namespace
}  // namespace qv::test::e2e
