// An accessibility checker (axe-core, from the front end's own dependencies)
// run in the real window over the setup wizard and each main screen, in the
// light and the dark theme: every rule it knows passes.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "e2e/window_test.hpp"

namespace qv::test::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A file that cannot be opened gives an empty string and no error, which is why the caller checks
// for emptiness.
std::string read_checker(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each test instance gets one GTK theme as its parameter. A check waits for backend events to
// settle, injects the checker if the page lacks it, and compares the violations with an empty
// list, so a failure prints the offending rules and elements.
class Accessibility : public WindowTest, public ::testing::WithParamInterface<const char*> {
 protected:
  // The checker's violations of the page as it is now, one line each: the
  // rule, its help text and the elements it found with what is wrong there.
  std::vector<std::string> violations() {
    // A page load throws window.axe away, so its presence is tested each time, while the file is
    // read once and kept in the static string.
    if (session_->execute("return typeof window.axe === 'object';") != json(true)) {
      static const std::string checker = read_checker(QV_E2E_AXE);
      EXPECT_FALSE(checker.empty()) << QV_E2E_AXE;
      // The script's result is sent back to the test, so it ends in a plain true. The newline
      // keeps a closing line comment in the checker from swallowing the return.
      session_->execute(checker + "\nreturn true;");
    }
    // The last argument is the callback that ends the asynchronous script. A crash of the checker
    // comes back as one more line, so it fails the comparison instead of timing out.
    const auto found = session_->execute_async(
        "const done = arguments[arguments.length - 1];"
        "window.axe.run(document, { resultTypes: ['violations'] })"
        "  .then((r) => done(r.violations.map((v) => v.id + ': ' + v.help + ' @ '"
        "    + v.nodes.map((n) => n.target.join(' ') + ' (' + n.failureSummary.replace(/\\s+/g, ' ') + ')').join(' | "
        "'))))"
        "  .catch((e) => done(['axe failed: ' + String(e)]));");
    return found.get<std::vector<std::string>>();
  }

  void expect_clean(const std::string& screen) {
    ASSERT_NO_FATAL_FAILURE(await_backend_events());
    // EXPECT lets the remaining screens be checked after one of them fails.
    EXPECT_EQ(violations(), std::vector<std::string>{}) << screen << " in " << GetParam();
  }

  void open_tab(const std::string& tab, const std::string& ready) {
    click(fmt::format(".sidebar__tab[data-tab-id='{}']", tab));
    ASSERT_TRUE(appears(ready, 20s)) << tab << logs();
  }

  void open_screen(const std::string& screen, const std::string& ready) {
    // The doubled braces are fmt's escape for single ones in the JavaScript object.
    session_->execute(fmt::format("window.__QUORVELLIN_TEST_UI__.openScreen({{ screenId: '{}' }});", screen));
    ASSERT_TRUE(appears(ready, 20s)) << screen << logs();
  }
};

TEST_P(Accessibility, TheWizardAndEveryMainScreenPassTheChecker) {
  start_window(GetParam());
  ASSERT_TRUE(appears(".setup-flow", 20s)) << logs();
  // The wizard has to be checked before complete_setup() takes the window past it.
  expect_clean("the setup wizard");

  complete_setup();
  ASSERT_TRUE(appears(".notes-sidebar[data-status='ready'] .notes-row", 20s)) << logs();
  ASSERT_TRUE(appears(".cm-content", 20s)) << logs();
  expect_clean("the notes and the editor");

  open_tab("wiki", ".application-shell[data-tab='wiki']");
  expect_clean("the wiki");
  open_tab("core", ".application-shell[data-tab='core']");
  expect_clean("the core concepts");
  open_tab("dialogue", ".application-shell[data-screen='dialogue']");
  expect_clean("the dialogue");

  open_tab("notes", ".notes-sidebar[data-status='ready']");
  open_screen("settings", "[data-settings-state='ready']");
  expect_clean("the settings");
  open_screen("fileImport", ".import-screen");
  expect_clean("the file import");
  open_screen("urlCapture", ".url-screen");
  expect_clean("the page capture");
  open_screen("watchedFiles", ".application-shell[data-screen='watchedFiles']");
  expect_clean("the watched files");
  open_screen("audioRecording", ".audio-screen");
  expect_clean("the voice memo");
}

// Test names may hold just letters, digits and underscores, so the colon in `Adwaita:dark` rules
// the parameter out as a name. The names go by position: keep Light first and Dark second.
INSTANTIATE_TEST_SUITE_P(Themes, Accessibility, ::testing::Values("Adwaita", "Adwaita:dark"),
                         [](const auto& info) { return std::string(info.index == 0 ? "Light" : "Dark"); });

}  // namespace
}  // namespace qv::test::e2e
