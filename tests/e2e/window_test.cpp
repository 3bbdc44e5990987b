/*
 * Drives the real program inside a virtual X display through WebDriver and gives the window tests
 * their shared steps. SetUp starts the display, and start_window opens the session that the page
 * helpers then use, so a test has to call it before them. Look-ups put C++ strings into small
 * JavaScript snippets through json(...).dump(), which quotes and escapes them, and then run the
 * snippet once or poll it until a timeout. Failures are judged partly here and partly by the test
 * that receives the returned value.
 */
#include "e2e/window_test.hpp"

#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "support/environment_skip.hpp"
#include "support/wait_until.hpp"

namespace qv::test::e2e {

using namespace std::chrono_literals;
using nlohmann::json;

void WindowTest::SetUp() {
  std::string error;
  display_ = VirtualDisplay::start(dir_ / "xvfb.log", error);
  if (!display_) QV_SKIP_UNAVAILABLE() << "Xvfb could not start, so the window cannot be tested: " << error;
}

void WindowTest::TearDown() {
  if (HasFailure()) std::cerr << "\n[window logs]" << logs() << '\n';
}

void WindowTest::start_window(const std::string& gtk_theme, const std::map<std::string, std::string>& environment) {
  // The old session goes before the new one is made, so a restart within one test does not run two
  // programs on the same home directory.
  session_.reset();
  WebDriverSession::Options options{display_->name(), QV_E2E_BINARY, dir_ / "home", dir_.path(), environment};
  // Set after the caller's variables are copied in, so the theme argument wins over a GTK_THEME
  // among them.
  options.environment["GTK_THEME"] = gtk_theme;
  session_ = std::make_unique<WebDriverSession>(options);
  ASSERT_EQ(
      session_->wait_for("return !!window.__QUORVELLIN_TEST__ && !!document.querySelector('.application-shell')", 20s),
      json(true))
      << logs();
}

void WindowTest::complete_setup() {
  // Preferences that are already stored stay as they are and the script answers false; a reload is
  // needed just after a write.
  const auto stored = session_->execute(
      "if (localStorage.getItem('quorvellin.shell-preferences.v1')) return false;"
      "localStorage.setItem('quorvellin.shell-preferences.v1', JSON.stringify({ setupCompleted: true, "
      "startupGuideDismissed: true }));"
      "return true;");
  if (stored == json(true)) session_->refresh();
}

json WindowTest::call(const std::string& expression) {
  return session_->execute_async(settle_script(expression));
}

std::filesystem::path WindowTest::workspace_root() {
  return session_->execute("return document.querySelector('.application-shell').dataset.workspaceRoot;")
      .get<std::string>();
}

void WindowTest::save_screenshot(const std::string& name) {
  e2e::save_screenshot(*session_, QV_E2E_SCREENSHOT_DIR, name);
}

void WindowTest::click(const std::string& selector) {
  // Look-up and click share one try, so an element replaced between the two is looked up anew.
  // Attempts run from 0 to 100 with 100 ms between them, about ten seconds of waiting, and the
  // last error is passed on.
  for (int attempt = 0;; ++attempt) {
    try {
      session_->click(session_->find_element(selector));
      return;
    } catch (const std::exception&) {
      if (attempt == 100) throw;
      std::this_thread::sleep_for(100ms);
    }
  }
}

std::string WindowTest::logs() const {
  return session_logs(dir_.path());
}

json WindowTest::backend(const std::string& command, const json& args) {
  const auto reply = call(fmt::format("return await bridge.invoke({}, {});", json(command).dump(), args.dump()));
  // A reply without "value" counts as a rejected call; the whole reply goes into the failure
  // message.
  EXPECT_TRUE(reply.contains("value")) << command << ": " << reply.dump();
  return reply.contains("value") ? reply["value"] : json();
}

bool WindowTest::appears(const std::string& selector, std::chrono::milliseconds timeout) {
  return session_->wait_for(fmt::format("return !!document.querySelector({}) || null;", json(selector).dump()),
                            timeout) == json(true);
}

json WindowTest::text_of(const std::string& selector) {
  return session_->execute(
      fmt::format("return document.querySelector({})?.textContent ?? null;", json(selector).dump()));
}

json WindowTest::text_once(const std::string& selector, const std::string& expected,
                           std::chrono::milliseconds timeout) {
  // The result of the wait is dropped on purpose: after a timeout the caller's comparison shows
  // the text that was really there.
  session_->wait_for(fmt::format("return document.querySelector({})?.textContent === {} || null;",
                                 json(selector).dump(), json(expected).dump()),
                     timeout);
  return text_of(selector);
}

json WindowTest::text_with(const std::string& selector, const std::string& part, std::chrono::milliseconds timeout) {
  session_->wait_for(fmt::format("return document.querySelector({})?.textContent.includes({}) || null;",
                                 json(selector).dump(), json(part).dump()),
                     timeout);
  return text_of(selector);
}

bool WindowTest::wiki_page_written(const std::string& concept_id, std::chrono::milliseconds timeout) {
  const auto page = workspace_root() / "wiki" / (concept_id + ".md");
  return wait_until([&] { return std::filesystem::is_regular_file(page); }, timeout);
}

void WindowTest::await_backend_events() {
  // The backend's events reach the page in the order it sends them, so one
  // sent now arrives after every earlier one; two frames later the page has
  // rendered what they changed.
  const auto arrived = call(
      "const name = 'qv-test-sentinel';"
      "let arrive; const arrived = new Promise((resolve) => { arrive = resolve; });"
      "const stop = await bridge.listen(name, () => arrive());"
      "await bridge.invoke('__qv_test_emit', { event: name, payload: null });"
      "await arrived; stop();"
      "return true;");
  // The listener was in place before the event was sent; the other way round the event could pass
  // unheard and the promise would stay open.
  ASSERT_EQ(arrived, json({{"value", true}})) << logs();
  await_frames();
}

void WindowTest::await_frames() {
  // The inner callback runs one frame after the outer one, so the frame in between has been drawn
  // before done ends the script.
  ASSERT_EQ(session_->execute_async("const done = arguments[arguments.length - 1];"
                                    "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));"),
            json(true));
}

}  // namespace qv::test::e2e
