#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::test::e2e {

// A child process that is ended (SIGTERM, then SIGKILL) and reaped when the
// object goes away, so no test leaves a display or a browser behind.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment_overrides,
               const std::filesystem::path& log_file, std::vector<int> inherited_fds = {});
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;

  bool running() const { return pid_ > 0; }
  // Waits at most the timeout for the process to end by itself and reaps it:
  // its exit status, or nothing when it is still running (or ended on a signal).
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);
  // Ends the process and waits at most the grace period before killing it.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

 private:
  // Kills what is left of the process group and reaps it.
  void end_group();

  pid_t pid_ = -1;
};

// An X server of its own for one test, on a display number Xvfb picks itself.
class VirtualDisplay {
 public:
  // Nothing when Xvfb cannot start; error says why.
  static std::unique_ptr<VirtualDisplay> start(const std::filesystem::path& log_file, std::string& error);
  const std::string& name() const { return name_; }

 private:
  ChildProcess process_;
  std::string name_;
};

// One WebKitWebDriver with one session of the program under test.
class WebDriverSession {
 public:
  struct Options {
    std::string display;
    std::filesystem::path binary;
    std::filesystem::path home;  // HOME and the XDG directories of the program go below it
    std::filesystem::path log_dir;
    // Extra variables for the program (GTK_THEME for the dark theme, say).
    std::map<std::string, std::string> environment = {};
    // When set, the driver drives a program the test started itself with its
    // automation server on this loopback port (see start_program), instead of
    // starting one; a later session can then attach to the same program.
    int attach_to_port = 0;
  };

  explicit WebDriverSession(const Options& options);
  ~WebDriverSession();

  // Each call fails the test (throws) on a WebDriver error.
  nlohmann::json execute(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
  nlohmann::json execute_async(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
  std::string current_url();
  // Loads the page again and returns once the new document has loaded, so no
  // later command reaches the page that is going away.
  void refresh();
  std::string find_element(const std::string& css_selector);
  void click(const std::string& element_id);
  // Presses the keys together (WebDriver key values such as "\uE009" for
  // Control) and releases them in reverse order.
  void press_keys(const std::vector<std::string>& keys);
  // Clicks the element's centre with the pointer button (0 primary, 2 secondary)
  // while the modifier key (none when empty) is held.
  void pointer_click(const std::string& element_id, int button = 0, const std::string& modifier = "");
  // Presses the primary button on one element's centre, moves in steps to the
  // other element's centre and releases it there.
  void drag(const std::string& from_element_id, const std::string& to_element_id);
  // Types the text one character after the other into the focused element.
  void type_text(const std::string& text);
  // Closes the window as a user would; answers the driver's reply.
  nlohmann::json close_window();
  nlohmann::json window_handles();
  // The text of the page's open question (confirm) and its answer.
  std::string alert_text();
  void answer_alert(bool accept);
  // The window's content as PNG bytes.
  std::string screenshot_png();
  // Resizes the window (its outer size, as the window manager sees it).
  void set_window_size(int width, int height);

  // Polls the script until it returns a truthy value or the time is up.
  nlohmann::json wait_for(const std::string& script, std::chrono::milliseconds timeout);

 private:
  nlohmann::json command(const std::string& method, const std::string& path, const nlohmann::json& body);

  int port_ = 0;
  ChildProcess driver_;
  std::string session_id_;
};

// The program's environment under the options: the test's own home, display
// and XDG directories, made if missing.
std::map<std::string, std::string> program_environment(const WebDriverSession::Options& options);
// A free TCP port on the loopback address.
int free_loopback_port();
// Starts the program as WebDriver would, with its automation server on the
// options' attach_to_port, logging to program.log in the log folder.
ChildProcess start_program(const WebDriverSession::Options& options);

// Asks every shown top-level window of the display that takes WM_DELETE_WINDOW to
// close, as a window manager does when the user clicks the close button.
// Answers how many windows were asked.
int request_window_close(const std::string& display_name);

// A script for execute_async that runs a promise-returning expression in the
// page (with `bridge` bound to the test bridge) and hands back {"value": …} or
// {"error": …} as the promise settled.
std::string settle_script(const std::string& expression);

// Writes the locale into the workspace's settings file, as saving the settings
// screen would; the footer's probe reads it from there and the page adopts it.
// Answers an error text, empty on success.
std::string store_backend_locale(WebDriverSession& session, const std::string& locale);

// The driver's and the display's logs under a test folder, for failure messages.
// Saves the window's content, after two frames have been painted, as NAME.png
// in the screenshot folder of the build tree, for a person to look at.
void save_screenshot(WebDriverSession& session, const std::filesystem::path& folder, const std::string& name);

std::string session_logs(const std::filesystem::path& dir);

}  // namespace qv::test::e2e
