#include "support/driver/headless_driver.hpp"

#include "shared/application/startup_hold.hpp"
#include "shared/domain/quoted_text.hpp"
#include "shared/infrastructure/strict_json.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <thread>
#include <type_traits>

#include "capture/commands/voice_commands.hpp"
#include "dream/application/scheduler_state.hpp"
#include "lib/app_entry.hpp"
#include "lib/startup.hpp"
#include "llm/application/provider_registry.hpp"
#include "platform/ipc/bridge_protocol.hpp"
#include "platform/shell/setup_failure.hpp"
#include "support/driver/driver_process.hpp"
#include "support/driver/environment_paths.hpp"
#include "support/settings/in_memory_settings_secret_store.hpp"
#include "sync/application/external_change_watcher.hpp"
#include "sync/application/git_sync.hpp"

namespace qv::test {

namespace {

// The JSON value of an answer or message, in the key order it was written;
// text that is not JSON (or nests too deeply) is kept as a string.
template <class Json = nlohmann::json>
Json parse_or_text(const std::string& text) {
  auto value = [&] {
    if constexpr (std::is_same_v<Json, nlohmann::ordered_json>) {
      return shared::parse_ordered_json(text);
    } else {
      return shared::parse_json(text);
    }
  }();
  if (!value) return Json(text);
  return std::move(*value);
}

constexpr auto kBadText = nlohmann::json::error_handler_t::replace;

}  // namespace

struct HeadlessDriver::Output {
  explicit Output(LineWriter line_writer) : writer(std::move(line_writer)) {}

  void write_line(const nlohmann::ordered_json& line) {
    const std::string text = line.dump(-1, ' ', false, kBadText) + '\n';
    std::lock_guard lock(write_mutex);
    if (writer && !closed) writer(text);
  }
  void close() {
    std::lock_guard lock(write_mutex);
    closed = true;
  }
  void call_started() {
    std::lock_guard lock(state_mutex);
    ++pending_calls;
  }
  void call_finished() {
    std::lock_guard lock(state_mutex);
    --pending_calls;
    if (pending_calls == 0) all_answered.notify_all();
  }

  LineWriter writer;
  std::mutex write_mutex;
  bool closed = false;

  std::mutex state_mutex;
  std::condition_variable all_answered;
  int pending_calls = 0;
  std::map<std::string, std::vector<nlohmann::json>> channel_messages;
};

// A channel named by the page in a {"$channel": "c1"} argument.
class HeadlessDriver::Channel final : public platform::IpcChannel {
 public:
  Channel(std::shared_ptr<Output> output, std::string id) : output_(std::move(output)), id_(std::move(id)) {}

  shared::Result<void> send(std::string_view message_json) override {
    auto message = shared::parse_ordered_json(message_json);
    auto recorded = shared::parse_json(message_json);
    if (!message || !recorded) {
      return std::unexpected(shared::DomainError::infrastructure("channel message is not JSON"));
    }
    {
      std::lock_guard lock(output_->state_mutex);
      output_->channel_messages[id_].push_back(std::move(*recorded));
    }
    output_->write_line(nlohmann::ordered_json{{"channel", id_}, {"message", std::move(*message)}});
    return {};
  }

 private:
  std::shared_ptr<Output> output_;
  std::string id_;
};

// Answers one call once; a responder dropped without an answer answers with an
// error, so that nothing waits for it forever.
class HeadlessDriver::Responder final : public platform::IpcResponder {
 public:
  Responder(std::shared_ptr<Output> output, AnswerHandler on_answer)
      : output_(std::move(output)), on_answer_(std::move(on_answer)) {}
  ~Responder() override { finish(false, nlohmann::json("the call was dropped without an answer").dump()); }

  void resolve(std::string result_json) override { finish(true, std::move(result_json)); }
  void reject(std::string error_json) override { finish(false, std::move(error_json)); }

 private:
  void finish(bool ok, std::string json_text) {
    {
      std::lock_guard lock(mutex_);
      if (answered_) return;
      answered_ = true;
    }
    on_answer_(ok, json_text);
    output_->call_finished();
  }

  std::shared_ptr<Output> output_;
  AnswerHandler on_answer_;
  std::mutex mutex_;
  bool answered_ = false;
};

namespace {

// Shells of finished drivers; see the destructor.
void keep_until_exit(std::shared_ptr<RecordingShell> shell) {
  static std::mutex mutex;
  static auto* kept = new std::vector<std::shared_ptr<RecordingShell>>();
  std::lock_guard lock(mutex);
  kept->push_back(std::move(shell));
}

}  // namespace

HeadlessDriver::HeadlessDriver(std::unique_ptr<platform::PathResolver> paths, LineWriter writer)
    : output_(std::make_shared<Output>(std::move(writer))) {
  shell_ = std::make_shared<RecordingShell>(std::move(paths), [output = output_](const RecordingShell::Event& event) {
    output->write_line(nlohmann::ordered_json{{"event", event.name}, {"payload", event.payload}});
  });
}

HeadlessDriver::~HeadlessDriver() {
  wait_until_answered();
  // The shell outlives the driver, but the workers that follow the workspace's
  // files, and the nightly scheduler, stop with it: the test may remove the
  // workspace next, and no thread should still be reconciling while the
  // process exits. A test can then wait for the counted threads it started.
  if (auto reconciler = shell_->state().try_get<sync::WorkspaceChangeReconcilerState>()) reconciler->stop();
  if (auto watcher = shell_->state().try_get<sync::WorkspaceChangeWatcherState>()) watcher->stop();
  if (auto scheduler = shell_->state().try_get<dream::DreamSchedulerState>()) scheduler->stop_worker();
  if (auto git_sync = shell_->state().try_get<sync::GitSyncRuntimeState>()) git_sync->stop_idle_timer();
  output_->close();
  keep_until_exit(std::move(shell_));
}

void HeadlessDriver::use_in_memory_keychain() {
  // Start-up keeps a store registered before it.
  shell_->state().manage<settings::SettingsSecretStore>(std::make_shared<settings::InMemorySettingsSecretStore>());
}

shared::Result<void> HeadlessDriver::start() {
  // Black-box checks point the model APIs at local servers; the program itself
  // only ever uses the addresses its build configured.
  auto endpoints = llm::LlmApiEndpoints::configured();
  bool pointed_elsewhere = false;
  auto take_address = [&](const char* variable, std::string& address) {
    if (const char* value = std::getenv(variable); value != nullptr && *value != '\0') {
      address = value;
      pointed_elsewhere = true;
    }
  };
  take_address("QV_CLAUDE_API_BASE_URL", endpoints.claude_api_base_url);
  take_address("QV_OPENAI_API_BASE_URL", endpoints.openai_api_base_url);
  if (pointed_elsewhere) shell_->state().manage(std::make_shared<llm::LlmApiEndpoints>(std::move(endpoints)));
  if (const char* value = std::getenv("QV_WHISPER_API_BASE_URL"); value != nullptr && *value != '\0') {
    shell_->state().manage(std::make_shared<capture::WhisperApiAddress>(capture::WhisperApiAddress{value}));
  }
  QV_TRY(lib::setup_app(*shell_));
  // No page draws a first screen here: what start-up holds for it goes at
  // once. The window goes on while the reconciler compares the workspace's
  // files with the rows; black-box checks start from a reconciled workspace.
  if (auto hold = shell_->state().try_get<shared::StartupHold>()) hold->release();
  if (auto reconciler = shell_->state().try_get<sync::WorkspaceChangeReconcilerState>()) {
    reconciler->wait_for_startup_reconciliation();
  }
  return {};
}

void HeadlessDriver::wait_until_answered() {
  std::unique_lock lock(output_->state_mutex);
  output_->all_answered.wait(lock, [this] { return output_->pending_calls == 0; });
}

void HeadlessDriver::dispatch(std::string command, std::optional<nlohmann::json> args, AnswerHandler on_answer) {
  output_->call_started();
  auto responder = std::make_shared<Responder>(output_, std::move(on_answer));
  platform::IpcCall call;
  call.command = command;
  call.args = std::move(args);
  call.responder = responder;
  call.open_channel =
      [output = output_](const nlohmann::json& reference) -> shared::Result<std::shared_ptr<platform::IpcChannel>> {
    if (!reference.is_object() || reference.size() != 1 || !reference.contains("$channel") ||
        !reference["$channel"].is_string()) {
      return std::unexpected(
          shared::DomainError::validation("invalid channel reference: expected {\"$channel\": \"<id>\"}, got " +
                                          shared::quoted_prefix(reference.dump(-1, ' ', false, kBadText))));
    }
    return std::make_shared<Channel>(output, reference["$channel"].get<std::string>());
  };
  if (!lib::dispatch_ipc_command(*shell_, std::move(call))) {
    responder->reject(platform::command_not_found_error(command));
  }
}

void HeadlessDriver::handle_line(std::string_view line) {
  auto strict = shared::parse_json_strict(line);
  nlohmann::json input = strict ? std::move(*strict) : nlohmann::json(nlohmann::json::value_t::discarded);
  nlohmann::json id = nullptr;
  auto refuse = [&](const std::string& reason) {
    output_->write_line(
        nlohmann::ordered_json{{"id", id}, {"ok", false}, {"error", "invalid driver input: " + reason}});
  };
  if (!strict && strict.error() == shared::kJsonNestingTooDeep) return refuse(strict.error());
  if (input.is_discarded() || !input.is_object()) return refuse("a line must be one JSON object");
  // Values are moved out of the parsed line, never copied: a copy recurses once per nesting level.
  if (input.contains("id")) id = std::move(input["id"]);
  if (!input.contains("cmd") || !input["cmd"].is_string()) return refuse("missing \"cmd\"");
  const std::string command = input["cmd"].get<std::string>();

  if (command == "$sleep") {
    const nlohmann::json& args = input.contains("args") ? input["args"] : nlohmann::json::object();
    if (!args.is_object() || !args.contains("ms") || !args["ms"].is_number_unsigned()) {
      return refuse("$sleep needs {\"ms\": <milliseconds>}");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(args["ms"].get<std::uint64_t>()));
    return;
  }

  // Waits until the shell has sent `count` events of that name whose payload
  // holds every key and value of `where`, or until `timeoutMs` passed; work
  // that runs on its own threads (extraction workers) is awaited this way.
  if (command == "$await_event") {
    const nlohmann::json& args = input.contains("args") ? input["args"] : nlohmann::json::object();
    if (!args.is_object() || !args.contains("event") || !args["event"].is_string() || !args.contains("count") ||
        !args["count"].is_number_unsigned()) {
      return refuse("$await_event needs {\"event\": <name>, \"count\": <n>, \"where\"?: {...}, \"timeoutMs\"?: <ms>}");
    }
    const auto name = args["event"].get<std::string>();
    const auto count = args["count"].get<std::size_t>();
    const nlohmann::json where = args.contains("where") ? args["where"] : nlohmann::json::object();
    const auto timeout = std::chrono::milliseconds(args.contains("timeoutMs") && args["timeoutMs"].is_number_unsigned()
                                                       ? args["timeoutMs"].get<std::uint64_t>()
                                                       : 30000);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto matches = [&](const RecordingShell::Event& event) {
      if (event.name != name) return false;
      for (const auto& [key, value] : where.items()) {
        if (!event.payload.contains(key) || nlohmann::json(event.payload[key]) != value) return false;
      }
      return true;
    };
    while (std::chrono::steady_clock::now() < deadline) {
      const auto events = shell_->events();
      if (static_cast<std::size_t>(std::count_if(events.begin(), events.end(), matches)) >= count) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return refuse("$await_event timed out waiting for " + name);
  }

  std::optional<nlohmann::json> args;
  if (input.contains("bytes")) {
    args = std::nullopt;  // a raw byte payload, as the shell can deliver it
  } else {
    args = input.contains("args") ? std::move(input["args"]) : nlohmann::json::object();
  }
  dispatch(command, std::move(args), [output = output_, id](bool ok, const std::string& json_text) {
    nlohmann::ordered_json out{{"id", id}, {"ok", ok}};
    out[ok ? "result" : "error"] = parse_or_text<nlohmann::ordered_json>(json_text);
    output->write_line(out);
  });
}

HeadlessDriver::Reply HeadlessDriver::call(std::string command, nlohmann::json args) {
  std::promise<Reply> answered;
  auto reply = answered.get_future();
  dispatch(std::move(command), std::move(args), [&answered](bool ok, const std::string& json_text) {
    answered.set_value(Reply{ok, parse_or_text(json_text)});
  });
  return reply.get();
}

HeadlessDriver::Reply HeadlessDriver::call_with_bytes_payload(std::string command) {
  std::promise<Reply> answered;
  auto reply = answered.get_future();
  dispatch(std::move(command), std::nullopt, [&answered](bool ok, const std::string& json_text) {
    answered.set_value(Reply{ok, parse_or_text(json_text)});
  });
  return reply.get();
}

std::vector<nlohmann::json> HeadlessDriver::channel_messages(const std::string& channel) const {
  std::lock_guard lock(output_->state_mutex);
  auto found = output_->channel_messages.find(channel);
  return found == output_->channel_messages.end() ? std::vector<nlohmann::json>{} : found->second;
}

int run_headless_driver(std::istream& in, std::ostream& out) {
  // A stream tied to the output flushes it before every read, on this thread
  // and outside the write lock, while workers write answers: a line could be
  // written twice. Lines are flushed by the writer alone.
  in.tie(nullptr);
  HeadlessDriver driver(std::make_unique<EnvironmentPathResolver>(), [&out](const std::string& line) {
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    out.flush();
  });
  if (const char* keychain = std::getenv(kDriverKeychainVariable);
      keychain != nullptr && std::string_view(keychain) == "memory") {
    driver.use_in_memory_keychain();
  }
  if (auto started = driver.start(); !started) {
    std::fprintf(stderr, "%s\n", platform::setup_failure_message(started.error()).c_str());
    return platform::kFatalExitStatus;
  }
  std::string line;
  while (std::getline(in, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    driver.handle_line(line);
  }
  driver.wait_until_answered();
  return 0;
}

}  // namespace qv::test
