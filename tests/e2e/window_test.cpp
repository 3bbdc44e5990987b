#include "e2e/window_test.hpp"
#include "support/environment_skip.hpp"

#include <iostream>
#include <thread>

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
  session_.reset();
  WebDriverSession::Options options{display_->name(), QV_E2E_BINARY, dir_ / "home", dir_.path(), environment};
  options.environment["GTK_THEME"] = gtk_theme;
  session_ = std::make_unique<WebDriverSession>(options);
  ASSERT_EQ(
      session_->wait_for("return !!window.__QUORVELLIN_TEST__ && !!document.querySelector('.application-shell')", 20s),
      json(true))
      << logs();
}

void WindowTest::complete_setup() {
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

}  // namespace qv::test::e2e
