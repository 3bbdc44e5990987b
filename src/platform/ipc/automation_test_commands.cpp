/*
 * Matches a call's command name against a fixed set of test commands and settles a match through
 * the call's responder before returning true. Bad input and failed sends become rejections, so
 * true means the call was answered, not that it succeeded. Events leave through the app handle,
 * channel messages through the call's own opener, and picker answers go into the caller's queue.
 */
#include "platform/ipc/automation_test_commands.hpp"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace qv::platform {

namespace {

nlohmann::json string_json(const std::string& text) {
  return nlohmann::json(text);
}

// The responder takes JSON, so plain text is dumped as a quoted string first.
void reject_text(const IpcCall& call, const std::string& text) {
  call.responder->reject(string_json(text).dump());
}

}  // namespace

bool answer_automation_test_command(AppHandle& app, const IpcCall& call, PickerAnswerQueue* picker_answers) {
  // A reference, not a copy: copying a parsed value recurses once per nesting level.
  static const nlohmann::json kNoArgs = nlohmann::json::object();
  // A call without arguments reads as an empty object, so each find below simply misses.
  const nlohmann::json& args = call.args ? *call.args : kNoArgs;
  if (call.command == "__qv_test_echo") {
    call.responder->resolve(args.dump());
    return true;
  }
  if (call.command == "__qv_test_fail") {
    const auto message = args.find("message");
    reject_text(call, message != args.end() && message->is_string() ? message->get<std::string>() : "test failure");
    return true;
  }
  if (call.command == "__qv_test_emit") {
    const auto event = args.find("event");
    if (event == args.end() || !event->is_string()) {
      reject_text(call, "__qv_test_emit needs an event name");
      return true;
    }
    const auto payload = args.find("payload");
    auto emitted = app.emit(event->get<std::string>(), payload == args.end() ? "null" : payload->dump());
    if (emitted) {
      call.responder->resolve("null");
    } else {
      reject_text(call, emitted.error().message());
    }
    return true;
  }
  if (call.command == "__qv_test_channel") {
    const auto reference = args.find("onEvent");
    const auto count = args.find("count");
    // Reading the count as a signed value refuses negatives and also unsigned counts from 2^63 up,
    // which wrap below zero. A count of 0 passes and sends nothing.
    if (reference == args.end() || count == args.end() || !count->is_number_integer() ||
        count->get<std::int64_t>() < 0 || !call.open_channel) {
      reject_text(call, "__qv_test_channel needs onEvent and count");
      return true;
    }
    auto channel = call.open_channel(*reference);
    if (!channel) {
      reject_text(call, channel.error().message());
      return true;
    }
    const auto total = count->get<std::uint64_t>();
    for (std::uint64_t index = 0; index < total; ++index) {
      auto sent = (*channel)->send(nlohmann::json{{"index", index}}.dump());
      if (!sent) {
        reject_text(call, sent.error().message());
        return true;
      }
    }
    // The channel lives until the return, so on the GTK bridge its end message follows this
    // answer.
    call.responder->resolve(nlohmann::json(total).dump());
    return true;
  }
  // Without a queue this name falls through to false, like an unknown one.
  if (call.command == "__qv_test_queue_picker_answer" && picker_answers != nullptr) {
    const auto paths = args.find("paths");
    if (paths == args.end() || !paths->is_array()) {
      reject_text(call, "__qv_test_queue_picker_answer needs a list of paths");
      return true;
    }
    // Collected in full before the push, so one bad entry rejects the call with nothing queued.
    std::vector<std::filesystem::path> answer;
    for (const auto& path : *paths) {
      if (!path.is_string() || !std::filesystem::path(path.get<std::string>()).is_absolute()) {
        reject_text(call, "__qv_test_queue_picker_answer takes absolute paths only");
        return true;
      }
      answer.emplace_back(path.get<std::string>());
    }
    picker_answers->push(std::move(answer));
    call.responder->resolve("null");
    return true;
  }
  return false;
}

}  // namespace qv::platform
