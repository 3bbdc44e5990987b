#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/domain/result.hpp"
#include "support/driver/recording_shell.hpp"

namespace qv::test {

// The backend without a window: the real start-up hook and command dispatcher
// over a recording shell. It speaks JSON lines (one object a line):
//
//   in:  {"id": 1, "cmd": "list_workspaces", "args": {...}}
//        a channel argument is written {"$channel": "c1"};
//        {"id": 2, "cmd": "...", "bytes": "..."} sends a raw byte payload;
//        {"cmd": "$sleep", "args": {"ms": 500}} waits before the next line.
//   out: {"id": 1, "ok": true, "result": ...} or {"id": 1, "ok": false, "error": "..."},
//        {"event": "...", "payload": ...} and {"channel": "c1", "message": ...}.
//
// C++ tests use call() in-process; the qv-driver executable feeds it standard input.
class HeadlessDriver {
 public:
  // Receives each output line with its closing newline, from any thread; calls
  // are serialised, so a writer that writes the text whole writes each line once.
  using LineWriter = std::function<void(const std::string& line)>;

  struct Reply {
    bool ok = false;
    // The result, or the error value (a JSON string).
    nlohmann::json value;
    std::string error_text() const { return value.is_string() ? value.get<std::string>() : value.dump(); }
  };

  explicit HeadlessDriver(std::unique_ptr<platform::PathResolver> paths, LineWriter writer = {});
  // Waits until every call has been answered, then stops writing. The shell
  // itself is kept until the process ends, as the real one is: threads that
  // commands started may still use the application handle.
  ~HeadlessDriver();
  HeadlessDriver(const HeadlessDriver&) = delete;
  HeadlessDriver& operator=(const HeadlessDriver&) = delete;

  // Keeps API keys in memory instead of the keychain; before start().
  void use_in_memory_keychain();

  // Runs the start-up hook, then waits for the start-up reconciliation the
  // reconciler thread runs beside the window.
  shared::Result<void> start();

  // Serves one input line; the answer may be written later (asynchronous commands).
  void handle_line(std::string_view line);
  // Blocks until every call made so far has been answered.
  void wait_until_answered();

  // Dispatches a call and waits for its answer.
  Reply call(std::string command, nlohmann::json args = nlohmann::json::object());
  Reply call_with_bytes_payload(std::string command);

  // The messages sent so far on a channel named in a call's arguments.
  std::vector<nlohmann::json> channel_messages(const std::string& channel) const;

  RecordingShell& shell() { return *shell_; }

 private:
  class Channel;
  class Responder;
  // What the shell, the channels and the responders share with the driver; it
  // outlives the driver for whatever still holds it.
  struct Output;

  // Receives whether the call succeeded and the JSON text of its answer.
  using AnswerHandler = std::function<void(bool ok, const std::string& json_text)>;
  void dispatch(std::string command, std::optional<nlohmann::json> args, AnswerHandler on_answer);

  std::shared_ptr<Output> output_;
  std::shared_ptr<RecordingShell> shell_;
};

// The qv-driver program: starts the backend with the directories of the
// environment, serves input lines until end of input and waits for the last
// answers. A failed start prints "Failed to setup app: {}" on standard error and
// returns 1.
int run_headless_driver(std::istream& in, std::ostream& out);

}  // namespace qv::test
