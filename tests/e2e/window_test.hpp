// A test of the real program's window: a virtual display, the program driven
// through WebDriver on a fresh home and workspace, and the look-ups the window
// tests share.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "e2e/webdriver_session.hpp"
#include "support/temp_dir.hpp"

namespace qv::test::e2e {

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // A test that failed, whatever the cause (a thrown driver error too),
  // leaves the driver's and the display's logs behind in its output.
  void TearDown() override;

  // Starts the program under the given GTK theme, with any further variables
  // of its environment, and waits for its frame.
  void start_window(const std::string& gtk_theme, const std::map<std::string, std::string>& environment = {});
  // Marks set-up as done and the startup guide closed, as for a program
  // started after the first launch, and reloads the page when it was not done yet.
  void complete_setup();

  // Runs an expression in the page with the bridge in reach, settled.
  nlohmann::json call(const std::string& expression);
  // The workspace root the backend reported to the page.
  std::filesystem::path workspace_root();
  void save_screenshot(const std::string& name);
  // Clicks the element the selector names, looking it up again while React
  // replaces it (a list that reloads, a screen that just loaded).
  void click(const std::string& selector);
  std::string logs() const;

  TempDir dir_;
  std::unique_ptr<VirtualDisplay> display_;
  std::unique_ptr<WebDriverSession> session_;
};

}  // namespace qv::test::e2e
