/*
 * Runs the processes a window test needs and drives the program's page through WebKitWebDriver's
 * HTTP interface. A virtual X display comes up first; its name goes into the environment built for
 * the driver and the program, and a session then either has the driver launch the program or
 * attaches to one already started on an inspector port. Requests within a session go through one
 * command function, which turns a failed answer into an exception. Process lifetime rests on
 * ChildProcess, which owns a whole process group and reaps it before its destructor returns.
 */
#include "e2e/webdriver_session.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/evp.h>
// After the libraries above: its macros (Status, None) would otherwise clash with their names.
#include <X11/Xlib.h>

#include "support/temp_dir.hpp"

extern char** environ;

namespace qv::test::e2e {

namespace {

using namespace std::chrono_literals;

// Answers this process's environment with the overrides laid over it, as NAME=value strings. The
// map keeps one entry per name, so an override replaces the inherited value instead of standing
// beside it.
std::vector<std::string> merged_environment(const std::map<std::string, std::string>& overrides) {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    // The split is at the first equals sign, so A=b=c gives the name A and the value b=c. An entry
    // without one is dropped.
    const auto equals = text.find('=');
    if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : overrides) variables[name] = value;
  std::vector<std::string> result;
  for (const auto& [name, value] : variables) result.push_back(name + "=" + value);
  return result;
}

}  // namespace

// Binding to port 0 makes the kernel pick an unused port, and getsockname reads back which one it
// was. The socket is closed before returning, so the number is not reserved: it was free at that
// moment, and the caller should put it to use soon.
int free_loopback_port() {
  const int socket_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (::bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(socket_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(socket_fd);
    throw std::runtime_error("no free loopback port");
  }
  ::close(socket_fd);
  return ntohs(address.sin_port);
}

// Spawns argv with stdin from /dev/null and with stdout and stderr in the log file. argv must not
// be empty, and its first element has to be a usable path, since posix_spawn does not search PATH.
ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& environment_overrides,
                           const std::filesystem::path& log_file, std::vector<int> inherited_fds) {
  // What the child starts (the driver starts the program, the program its web
  // processes) comes back to this process when the child ends, so stop() can
  // wait until all of it is gone: the program holds its single-instance lock
  // until it has exited, and the next window for the same home must find it free.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Appending lets several starts share one log file, and it also keeps the lines of an earlier
  // run; a test that counts lines has to remove the file between runs.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // File actions run in the order they were added, so stdout already points at the log when stderr
  // is copied from it.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // Inherited descriptors take the numbers 3, 4, … in the child.
  for (std::size_t i = 0; i < inherited_fds.size(); ++i) {
    // The copy made by dup2 does not carry the close-on-exec flag, so a descriptor opened with
    // O_CLOEXEC reaches this child under its new number and no other spawned process under its old
    // one.
    posix_spawn_file_actions_adddup2(&actions, inherited_fds[i], static_cast<int>(3 + i));
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A process group of its own, so stopping it also stops what it started.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a group whose id is the child's own pid. That is why stop and end_group can use
  // the negated pid_ to address the whole group.
  posix_spawnattr_setpgroup(&attributes, 0);

  std::vector<char*> args;
  // posix_spawn takes pointers to non-const characters but does not change the strings. The
  // pointers here and in envp refer to argv and environment, which both have to outlive the call.
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  auto environment = merged_environment(environment_overrides);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns the error number itself, so the message is built from its result and not
  // from errno.
  if (spawned != 0) throw std::runtime_error(fmt::format("cannot start {}: {}", argv[0], std::strerror(spawned)));
  pid_ = pid;
}

ChildProcess::~ChildProcess() {
  stop();
}

// The moved-from object gets -1, so just one object owns the group and the other's destructor does
// nothing.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_) {
  other.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The process held so far is ended before the new one is taken over; otherwise it would run on
    // with no owner. The new process is already running while this waits.
    stop();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

// Asks the group to end with SIGTERM, waits up to the grace period for its leader, then kills it.
// Calling it again, or on an object that holds no process, does nothing.
void ChildProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  int status = 0;
  // With WNOHANG, waitpid answers 0 while the leader still runs. Its pid once it has ended, or -1
  // on an error, leaves the loop.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  end_group();
}

// Expects the leader to have been waited for already, and clears pid_ so that later calls find
// nothing to stop.
void ChildProcess::end_group() {
  // Whatever else the group started (the program, the browser's helper
  // processes) goes too, and is waited for: they came back to this process
  // when their parent ended.
  ::kill(-pid_, SIGKILL);
  // A negative pid waits for any child in that group. The loop goes on after an interrupted call
  // and ends when no such child is left, which waitpid reports as -1 with ECHILD.
  while (::waitpid(-pid_, nullptr, 0) > 0 || errno == EINTR) {
  }
  pid_ = -1;
}

// Answers the exit status, or nothing in three cases: no process is held, the timeout passed, or a
// signal ended the process. After a timeout the process still runs and is still owned, so the
// caller can wait again; after an exit the status can be had just once, because end_group clears
// pid_.
std::optional<int> ChildProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
  // The group may still hold helpers the process started; they go too.
  end_group();
  // status was filled in by the loop above and is untouched by end_group, which passes no status
  // pointer of its own.
  if (!WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

// Starts Xvfb and lets it choose a free display number, which comes back through a pipe. A failure
// gives a null pointer with the reason in error instead of an exception.
std::unique_ptr<VirtualDisplay> VirtualDisplay::start(const std::filesystem::path& log_file, std::string& error) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error = std::strerror(errno);
    return nullptr;
  }
  auto display = std::make_unique<VirtualDisplay>();
  try {
    // The pipe's write end becomes descriptor 3 in the child, the number given to -displayfd.
    display->process_ = ChildProcess(
        {QV_E2E_XVFB, "-displayfd", "3", "-screen", "0", "1400x900x24", "-nolisten", "tcp"}, {}, log_file, {fds[1]});
  } catch (const std::exception& failure) {
    ::close(fds[0]);
    ::close(fds[1]);
    error = failure.what();
    return nullptr;
  }
  ::close(fds[1]);
  // Xvfb writes the display number once it accepts connections.
  std::string number;
  // The number can arrive in pieces, so reading goes on to the line feed: "12" followed by "3\n"
  // makes display :123. The 200 ms poll lets the loop look at the deadline even when nothing
  // arrives.
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline && number.find('\n') == std::string::npos) {
    pollfd readable{fds[0], POLLIN, 0};
    if (::poll(&readable, 1, 200) <= 0) continue;
    char buffer[32];
    const auto count = ::read(fds[0], buffer, sizeof(buffer));
    // This process has closed its own write end, so if Xvfb dies early the read gives 0 here at
    // once instead of using up the 15 seconds.
    if (count <= 0) break;
    number.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  if (number.empty()) {
    error = "Xvfb did not report a display (see " + log_file.string() + ")";
    // Dropping display here also stops the Xvfb process it owns.
    return nullptr;
  }
  display->name_ = ":" + number;
  return display;
}

// Builds the variables shared by the driver and the program, and creates the directories they name
// under the test's home. Keeping configuration, data, cache and runtime files there separates a
// test from the user's own files and from other tests.
std::map<std::string, std::string> program_environment(const WebDriverSession::Options& options) {
  namespace fs = std::filesystem;
  for (const char* dir : {"config", "data", "cache", "runtime"}) fs::create_directories(options.home / dir);
  // The XDG runtime directory must be accessible to its owner alone, so its mode is replaced and
  // not left to the umask.
  fs::permissions(options.home / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  std::map<std::string, std::string> environment = {
      {"DISPLAY", options.display},
      {"GDK_BACKEND", "x11"},
      {"HOME", options.home.string()},
      {"XDG_CONFIG_HOME", (options.home / "config").string()},
      {"XDG_DATA_HOME", (options.home / "data").string()},
      {"XDG_CACHE_HOME", (options.home / "cache").string()},
      {"XDG_RUNTIME_DIR", (options.home / "runtime").string()},
      {"NO_AT_BRIDGE", "1"},
      {"GTK_A11Y", "none"},
      // No session bus: without this, GLib starts one for the display (and the
      // accessibility bus with it) that outlives the test, each holding an
      // inotify instance until the per-user limit runs out.
      {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
      // GTK and WebKit keep caches for the life of the process; leak reports
      // from those system libraries say nothing about the program.
      {"ASAN_OPTIONS", "detect_leaks=0"},
  };
  // The test's own variables come after the defaults and can replace them, but not the sandbox
  // setting that follows when running as root.
  for (const auto& [name, value] : options.environment) environment[name] = value;
  // WebKit's sandbox cannot set itself up for root inside a container.
  if (::geteuid() == 0) environment["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1";
  return environment;
}

// Asks each visible top-level window that supports it to close, as a window manager's close button
// would, and answers how many were asked. It does not wait for them to close, and a display that
// cannot be opened gives 0.
int request_window_close(const std::string& display_name) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return 0;
  const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  const Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  int asked = 0;
  // Only direct children of the root are looked at, which is where top-level windows are when no
  // window manager puts frames around them.
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) != 0) {
    for (unsigned int i = 0; i < count; ++i) {
      Atom* supported = nullptr;
      int supported_count = 0;
      XWindowAttributes attributes{};
      if (XGetWindowAttributes(display, children[i], &attributes) == 0 || attributes.map_state != IsViewable) continue;
      // A window without the WM_PROTOCOLS property gives 0 here, and there is no list to free. A
      // list that was returned is freed below before the window can be skipped.
      if (XGetWMProtocols(display, children[i], &supported, &supported_count) == 0) continue;
      const bool takes_delete =
          std::find(supported, supported + supported_count, delete_window) != supported + supported_count;
      XFree(supported);
      if (!takes_delete) continue;
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = children[i];
      event.xclient.message_type = protocols;
      event.xclient.format = 32;
      event.xclient.data.l[0] = static_cast<long>(delete_window);
      event.xclient.data.l[1] = CurrentTime;
      // With an empty event mask, X delivers the event to the client that created the window.
      XSendEvent(display, children[i], False, NoEventMask, &event);
      ++asked;
    }
    if (children != nullptr) XFree(children);
  }
  // Requests are buffered on the client side; flushing sends the close messages before the
  // connection goes.
  XFlush(display);
  XCloseDisplay(display);
  return asked;
}

// Starts the program without a driver. attach_to_port must be set, and the session made later
// needs the same options, because its driver looks for the program's inspector server at that
// port.
ChildProcess start_program(const WebDriverSession::Options& options) {
  auto environment = program_environment(options);
  environment["WEBKIT_INSPECTOR_SERVER"] = fmt::format("127.0.0.1:{}", options.attach_to_port);
  return ChildProcess({options.binary.string(), "--automation"}, environment, options.log_dir / "program.log");
}

// Starts a driver, waits until it answers, then opens a session. If any step throws, this object's
// destructor does not run, but the driver_ member's does, so the driver is stopped all the same.
WebDriverSession::WebDriverSession(const Options& options) : port_(free_loopback_port()) {
  std::vector<std::string> driver_arguments = {QV_E2E_WEBDRIVER, fmt::format("--port={}", port_), "--host=127.0.0.1"};
  if (options.attach_to_port != 0)
    driver_arguments.push_back(fmt::format("--target=127.0.0.1:{}", options.attach_to_port));
  driver_ = ChildProcess(driver_arguments, program_environment(options), options.log_dir / "webdriver.log");

  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(1s);
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  for (;;) {
    if (auto reply = client.Get("/status"); reply && reply->status == 200) break;
    if (std::chrono::steady_clock::now() >= deadline) throw std::runtime_error("WebKitWebDriver did not start");
    std::this_thread::sleep_for(100ms);
  }

  // Times are in milliseconds. The script limit bounds execute_async, and an implicit wait of 0
  // makes find_element fail at once when nothing matches, so waiting for the page is left to
  // wait_for.
  nlohmann::json capabilities = {
      {"capabilities", {{"alwaysMatch", {{"timeouts", {{"script", 20000}, {"pageLoad", 20000}, {"implicit", 0}}}}}}}};
  // Without a port to attach to, the driver launches the program itself and needs its path and
  // arguments. When attaching, the --target argument above has already named the running program.
  if (options.attach_to_port == 0) {
    capabilities["capabilities"]["alwaysMatch"]["webkitgtk:browserOptions"] = {{"binary", options.binary.string()},
                                                                               {"args", {"--automation"}}};
  }
  // A program started by the test may still be setting up its automation server.
  const auto deadline_for_program = std::chrono::steady_clock::now() + 20s;
  nlohmann::json created;
  for (;;) {
    try {
      created = command("POST", "/session", capabilities);
      break;
    } catch (const std::exception&) {
      // Only an attach is tried again, every 100 ms. When the driver launches the program, the
      // first failure is passed on.
      if (options.attach_to_port == 0 || std::chrono::steady_clock::now() >= deadline_for_program) throw;
      std::this_thread::sleep_for(100ms);
    }
  }
  session_id_ = created.at("sessionId").get<std::string>();
}

// Runs before the driver_ member is destroyed, so the driver is still there to take the request.
// The exception is swallowed because one leaving a destructor would end the test process.
WebDriverSession::~WebDriverSession() {
  if (!session_id_.empty()) {
    try {
      command("DELETE", "/session/" + session_id_, nullptr);
    } catch (const std::exception&) {
      // The driver is stopped below in any case.
    }
  }
}

// Sends one request and answers the value member of the reply, or null if there is none. The body
// is used for POST only; GET and DELETE callers pass null.
nlohmann::json WebDriverSession::command(const std::string& method, const std::string& path,
                                         const nlohmann::json& body) {
  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(5s);
  // Longer than the 20-second script and page-load limits of the session, so the driver's own
  // timeout error arrives before this client gives up.
  client.set_read_timeout(60s);
  httplib::Result reply = method == "GET"      ? client.Get(path)
                          : method == "DELETE" ? client.Delete(path)
                                               : client.Post(path, body.dump(), "application/json");
  if (!reply) throw std::runtime_error(fmt::format("{} {}: no answer from WebKitWebDriver", method, path));
  // Parsing without exceptions lets a reply that is not JSON reach the error below, which shows
  // its status and text.
  auto answer = nlohmann::json::parse(reply->body, nullptr, false);
  if (reply->status != 200 || answer.is_discarded()) {
    throw std::runtime_error(fmt::format("{} {}: HTTP {}: {}", method, path, reply->status, reply->body));
  }
  return answer.value("value", nlohmann::json());
}

nlohmann::json WebDriverSession::execute(const std::string& script, const nlohmann::json& args) {
  return command("POST", "/session/" + session_id_ + "/execute/sync", {{"script", script}, {"args", args}});
}

nlohmann::json WebDriverSession::execute_async(const std::string& script, const nlohmann::json& args) {
  return command("POST", "/session/" + session_id_ + "/execute/async", {{"script", script}, {"args", args}});
}

std::string WebDriverSession::current_url() {
  return command("GET", "/session/" + session_id_ + "/url", nullptr).get<std::string>();
}

// Throws when nothing matches, since the driver then answers with an error status.
std::string WebDriverSession::find_element(const std::string& css_selector) {
  const auto found =
      command("POST", "/session/" + session_id_ + "/element", {{"using", "css selector"}, {"value", css_selector}});
  // WebDriver answers an object whose one key is a fixed element identifier, so the id is taken by
  // position.
  return found.begin().value().get<std::string>();
}

void WebDriverSession::refresh() {
  command("POST", "/session/" + session_id_ + "/refresh", nlohmann::json::object());
}

void WebDriverSession::click(const std::string& element_id) {
  command("POST", "/session/" + session_id_ + "/element/" + element_id + "/click", nlohmann::json::object());
}

// Holds the keys down together and lets them go in reverse order: Control and t give Control down,
// t down, t up, Control up.
void WebDriverSession::press_keys(const std::vector<std::string>& keys) {
  nlohmann::json actions = nlohmann::json::array();
  for (const auto& key : keys) actions.push_back({{"type", "keyDown"}, {"value", key}});
  for (auto key = keys.rbegin(); key != keys.rend(); ++key) actions.push_back({{"type", "keyUp"}, {"value", *key}});
  command("POST", "/session/" + session_id_ + "/actions",
          {{"actions", {{{"type", "key"}, {"id", "keyboard"}, {"actions", actions}}}}});
}

void WebDriverSession::pointer_click(const std::string& element_id, int button, const std::string& modifier) {
  // Both sources advance tick by tick, so the key is down before the press
  // and released after it.
  const nlohmann::json pause = {{"type", "pause"}, {"duration", 0}};
  // Each list needs five entries, since entries at the same position run in the same tick:
  // modifier down, move, button down, button up, modifier up. A pause fills a tick in which a
  // source does nothing.
  nlohmann::json keys = nlohmann::json::array();
  keys.push_back(modifier.empty() ? pause : nlohmann::json{{"type", "keyDown"}, {"value", modifier}});
  keys.push_back(pause);
  keys.push_back(pause);
  keys.push_back(pause);
  keys.push_back(modifier.empty() ? pause : nlohmann::json{{"type", "keyUp"}, {"value", modifier}});
  // With an element as origin, offsets count from the centre of its visible part, so 0, 0 is a
  // click in the middle.
  const nlohmann::json origin = {{"element-6066-11e4-a52e-4f735466cecf", element_id}};
  nlohmann::json pointer =
      nlohmann::json::array({pause,
                             {{"type", "pointerMove"}, {"duration", 0}, {"origin", origin}, {"x", 0}, {"y", 0}},
                             {{"type", "pointerDown"}, {"button", button}},
                             {{"type", "pointerUp"}, {"button", button}},
                             pause});
  command(
      "POST", "/session/" + session_id_ + "/actions",
      {{"actions",
        {{{"type", "key"}, {"id", "modifiers"}, {"actions", keys}},
         {{"type", "pointer"}, {"id", "mouse"}, {"parameters", {{"pointerType", "mouse"}}}, {"actions", pointer}}}}});
}

void WebDriverSession::drag(const std::string& from_element_id, const std::string& to_element_id) {
  const nlohmann::json from = {{"element-6066-11e4-a52e-4f735466cecf", from_element_id}};
  const nlohmann::json to = {{"element-6066-11e4-a52e-4f735466cecf", to_element_id}};
  // After the press, a short move of 12 by 8 pixels comes before the move to the target, so the
  // pointer first moves under the held button near where the drag begins.
  nlohmann::json pointer =
      nlohmann::json::array({{{"type", "pointerMove"}, {"duration", 0}, {"origin", from}, {"x", 0}, {"y", 0}},
                             {{"type", "pointerDown"}, {"button", 0}},
                             {{"type", "pointerMove"}, {"duration", 50}, {"origin", from}, {"x", 12}, {"y", 8}},
                             {{"type", "pointerMove"}, {"duration", 100}, {"origin", to}, {"x", 0}, {"y", 0}},
                             {{"type", "pointerUp"}, {"button", 0}}});
  command(
      "POST", "/session/" + session_id_ + "/actions",
      {{"actions",
        {{{"type", "pointer"}, {"id", "mouse"}, {"parameters", {{"pointerType", "mouse"}}}, {"actions", pointer}}}}});
}

void WebDriverSession::type_text(const std::string& text) {
  nlohmann::json actions = nlohmann::json::array();
  for (std::size_t at = 0; at < text.size();) {
    // One UTF-8 sequence is one key value.
    const auto lead = static_cast<unsigned char>(text[at]);
    // The lead byte gives the length: 0x41 is one byte, 0xC3 starts two, 0xE2 three and 0xF0 four.
    // The text must be valid UTF-8, because continuation bytes are not checked.
    const std::size_t size = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // A line feed is the Enter key.
    const std::string key = text[at] == '\n' ? std::string("\uE007") : text.substr(at, size);
    actions.push_back({{"type", "keyDown"}, {"value", key}});
    actions.push_back({{"type", "keyUp"}, {"value", key}});
    at += size;
  }
  command("POST", "/session/" + session_id_ + "/actions",
          {{"actions", {{{"type", "key"}, {"id", "keyboard"}, {"actions", actions}}}}});
}

// By the WebDriver standard, the answer lists the handles of the windows still open.
nlohmann::json WebDriverSession::close_window() {
  return command("DELETE", "/session/" + session_id_ + "/window", nullptr);
}

nlohmann::json WebDriverSession::window_handles() {
  return command("GET", "/session/" + session_id_ + "/window/handles", nullptr);
}

std::string WebDriverSession::alert_text() {
  return command("GET", "/session/" + session_id_ + "/alert/text", nullptr).get<std::string>();
}

void WebDriverSession::answer_alert(bool accept) {
  command("POST", "/session/" + session_id_ + (accept ? "/alert/accept" : "/alert/dismiss"), nlohmann::json::object());
}

// No position is sent, so the window is resized where it stands.
void WebDriverSession::set_window_size(int width, int height) {
  command("POST", "/session/" + session_id_ + "/window/rect", {{"width", width}, {"height", height}});
}

std::string WebDriverSession::screenshot_png() {
  // Drawn without accelerated compositing (a machine with no graphics device),
  // the view answers a screenshot with the page's next frame, and a page that
  // stays still draws none. Until the answer comes, a one-pixel line along the
  // page's edge flips between alphas of 1/255 and 2/255, a change that brings
  // frames and that no one can see; it goes again once the picture is taken.
  execute(
      "const root = document.documentElement; let odd = false;"
      "window.__QV_SCREENSHOT_FRAMES__ = setInterval(() => {"
      "  odd = !odd;"
      "  root.style.setProperty('outline', `1px solid rgba(0, 0, 0, ${odd ? 0.004 : 0.008})`);"
      "  root.style.setProperty('outline-offset', '-1px');"
      "}, 50);");
  // Takes the timer and both style properties away again. It must run on the failing path too, or
  // the page would go on redrawing after the test has moved on.
  const auto stop_frames = [this] {
    execute(
        "clearInterval(window.__QV_SCREENSHOT_FRAMES__); delete window.__QV_SCREENSHOT_FRAMES__;"
        "document.documentElement.style.removeProperty('outline');"
        "document.documentElement.style.removeProperty('outline-offset');");
  };
  nlohmann::json answer;
  try {
    answer = command("GET", "/session/" + session_id_ + "/screenshot", nullptr);
  } catch (...) {
    try {
      stop_frames();
    } catch (...) {
      // The page may be what failed; the first error is the one to tell.
    }
    throw;
  }
  stop_frames();
  const auto encoded = answer.get<std::string>();
  // Four characters decode to three bytes, and the extra three leave room to spare. Eight
  // characters ending in two equals signs get a 9-byte buffer and decode to 6 bytes, of which 4
  // remain once the padding is taken off.
  std::string bytes(encoded.size() / 4 * 3 + 3, '\0');
  const int length =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                      reinterpret_cast<const unsigned char*>(encoded.data()), static_cast<int>(encoded.size()));
  if (length < 0) throw std::runtime_error("the screenshot is not base64");
  // The decoder counts the padding as zero bytes; drop them again.
  std::size_t size = static_cast<std::size_t>(length);
  for (auto c = encoded.rbegin(); c != encoded.rend() && *c == '='; ++c) --size;
  bytes.resize(size);
  return bytes;
}

// Runs the script every 100 ms until it gives something other than null, false or an empty string.
// At the deadline it answers the last value instead of throwing, so callers compare the result; 0
// and an empty array count as an answer. A script that throws in the page ends the wait with an
// exception.
nlohmann::json WebDriverSession::wait_for(const std::string& script, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto value = execute(script);
    const bool truthy = !(value.is_null() || (value.is_boolean() && !value.get<bool>()) ||
                          (value.is_string() && value.get<std::string>().empty()));
    if (truthy || std::chrono::steady_clock::now() >= deadline) return value;
    std::this_thread::sleep_for(100ms);
  }
}

// Wraps the text as the body of an async function for execute_async, so it needs its own return
// statement. Success and failure both come back as an object: "return 1;" gives {value: 1}, and a
// rejection gives {error: message}. An undefined result becomes null, because JSON would otherwise
// drop the value key that callers look for. The doubled braces are fmt's escape for single ones.
std::string settle_script(const std::string& expression) {
  return fmt::format(
      "const done = arguments[arguments.length - 1];"
      "const bridge = window.__QUORVELLIN_TEST__;"
      "(async () => {{ {} }})().then(value => done({{ value: value === undefined ? null : value }}),"
      "  error => done({{ error: typeof error === 'string' ? error : String(error && error.message || error) }}));",
      expression);
}

void save_screenshot(WebDriverSession& session, const std::filesystem::path& folder, const std::string& name) {
  std::filesystem::create_directories(folder);
  // The second callback runs a frame after the first, so changes made before this call have had a
  // frame to be drawn in.
  session.execute_async(
      "const done = arguments[arguments.length - 1];"
      "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
  const auto png = session.screenshot_png();
  // A picture this small is taken as blank and stops the test instead of being stored.
  if (png.size() < 1000) throw std::runtime_error("the screenshot " + name + " came back empty");
  std::ofstream(folder / (name + ".png"), std::ios::binary) << png;
}

// Joins the logs that exist in the folder, each under its name, for a test's failure message. One
// not written yet is left out.
std::string session_logs(const std::filesystem::path& dir) {
  std::string text;
  for (const char* name : {"webdriver.log", "program.log", "xvfb.log"}) {
    if (std::filesystem::exists(dir / name)) text += std::string("\n--- ") + name + "\n" + read_file(dir / name);
  }
  return text;
}

// Writes the locale into the configuration file under the data root that the program reports. An
// empty string means success; otherwise the answer is the bridge's reply as text, for the test to
// show.
std::string store_backend_locale(WebDriverSession& session, const std::string& locale) {
  const auto settings = session.execute_async(settle_script("return await bridge.invoke('load_settings_fast');"));
  if (!settings.contains("value")) return settings.dump();
  const auto config =
      std::filesystem::path(settings["value"]["dataRoot"].get<std::string>()) / ".system" / "config.yaml";
  auto text = read_file(config);
  // In multiline mode the anchors match at each line's ends, so only a line with locale at its
  // very start is replaced; an indented key stays as it is.
  const std::regex locale_line("^locale:.*$", std::regex::multiline);
  // With fr, a line "locale: de" becomes "locale: fr" and the other lines stay; a file with no
  // such line gets one at its end. The locale is used as a replacement pattern, where a dollar
  // sign has a special meaning.
  text = std::regex_search(text, locale_line) ? std::regex_replace(text, locale_line, "locale: " + locale)
                                              : text + "locale: " + locale + "\n";
  std::ofstream(config) << text;
  return "";
}

}  // namespace qv::test::e2e
