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
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/webdriver_session.hpp"
#include "support/temp_dir.hpp"

namespace qv::test::e2e {

// WebDriver's values of the keys the tests press.
inline const std::string kBackspace = "\uE003";
inline const std::string kTab = "\uE004";
inline const std::string kEnter = "\uE007";
inline const std::string kShift = "\uE008";
inline const std::string kControl = "\uE009";
inline const std::string kAlt = "\uE00A";
inline const std::string kEscape = "\uE00C";
inline const std::string kEnd = "\uE010";
inline const std::string kHome = "\uE011";
inline const std::string kLeft = "\uE012";
inline const std::string kUp = "\uE013";
inline const std::string kRight = "\uE014";
inline const std::string kDown = "\uE015";
inline const std::string kDelete = "\uE017";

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

  // Runs one of the program's commands through the bridge and answers its
  // value; a rejected call fails the test and answers null.
  nlohmann::json backend(const std::string& command, const nlohmann::json& args = nlohmann::json::object());
  // Whether an element the selector names is there, or comes within the timeout.
  bool appears(const std::string& selector, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The element's text, or null when there is none.
  nlohmann::json text_of(const std::string& selector);
  // The element's text once it reads the expected one, or whatever it reads
  // when the time is up: parts of a screen fill in as their commands answer.
  nlohmann::json text_once(const std::string& selector, const std::string& expected,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The same for a text that holds the part somewhere.
  nlohmann::json text_with(const std::string& selector, const std::string& part,
                           std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // Whether the concept's page file is in the workspace's wiki folder, or
  // comes there within the timeout (an extraction writes it).
  bool wiki_page_written(const std::string& concept_id, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Returns once every event the backend sent before this call has reached
  // the page's listeners and the page has painted since: a change that must
  // not come would have come by then.
  void await_backend_events();
  // Returns once the page has painted twice: what the last input changed, and
  // what its effects changed in turn, is on the screen.
  void await_frames();

  TempDir dir_;
  std::unique_ptr<VirtualDisplay> display_;
  std::unique_ptr<WebDriverSession> session_;
};

}  // namespace qv::test::e2e
