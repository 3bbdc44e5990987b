#include "platform/ipc/bridge_protocol.hpp"

#include <fmt/format.h>

#include "shared/domain/quoted_text.hpp"
#include "shared/infrastructure/strict_json.hpp"

namespace qv::platform {

namespace {

using shared::DomainError;

std::string js_string_literal(std::string_view text) {
  // A JSON string is a JavaScript string literal; invalid UTF-8 is replaced
  // rather than thrown on, since the page only ever reads it back as JSON.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string receive_script(std::string_view message_text) {
  return "window.__QUORVELLIN_RECEIVE__ && window.__QUORVELLIN_RECEIVE__(" + js_string_literal(message_text) + ");";
}

shared::Result<void> require_json(std::string_view text, std::string_view what) {
  if (!nlohmann::json::accept(text))
    return std::unexpected(DomainError::validation(fmt::format("{} is not valid JSON", what)));
  return {};
}

}  // namespace

shared::Result<CallMessage> parse_call_message(std::string_view text) {
  // Strict: a key given twice must not silently take its last value. A long
  // list of byte values (a recording) is held as bytes.
  auto strict = shared::parse_json_strict_with_byte_lists(text);
  if (!strict && strict.error().starts_with("duplicate key ")) {
    return std::unexpected(DomainError::validation(fmt::format("ipc message repeats a {}", strict.error())));
  }
  if (!strict && strict.error() == shared::kJsonNestingTooDeep) {
    return std::unexpected(DomainError::validation(fmt::format("ipc message is refused: {}", strict.error())));
  }
  if (!strict || !strict->is_object()) {
    return std::unexpected(DomainError::validation("ipc message must be a JSON object"));
  }
  auto parsed = std::move(*strict);
  const auto command = parsed.find("command");
  if (command == parsed.end() || !command->is_string() || command->get_ref<const std::string&>().empty()) {
    return std::unexpected(DomainError::validation("ipc message must name its command"));
  }
  CallMessage message{command->get<std::string>(), std::nullopt};
  const auto args = parsed.find("args");
  if (args == parsed.end() || args->is_null()) {
    message.args = nlohmann::json::object();
  } else if (args->is_object()) {
    message.args = std::move(*args);
  } else {
    return std::unexpected(DomainError::validation("ipc message arguments must be a JSON object"));
  }
  return message;
}

shared::Result<std::string> resolve_envelope(std::string_view result_json) {
  QV_TRY(require_json(result_json, "command result"));
  return fmt::format("{{\"ok\":true,\"value\":{}}}", result_json);
}

shared::Result<std::string> reject_envelope(std::string_view error_json) {
  QV_TRY(require_json(error_json, "command error"));
  return fmt::format("{{\"ok\":false,\"error\":{}}}", error_json);
}

std::string command_not_found_error(std::string_view command) {
  return nlohmann::json(fmt::format("Command {} not found", shared::quoted_prefix(command)))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

shared::Result<std::string> event_script(std::string_view event, std::string_view payload_json) {
  QV_TRY(require_json(payload_json, "event payload"));
  return receive_script(
      fmt::format("{{\"kind\":\"event\",\"event\":{},\"payload\":{}}}", js_string_literal(event), payload_json));
}

shared::Result<std::string> channel_message_script(std::uint64_t channel_id, std::uint64_t index,
                                                   std::string_view message_json) {
  QV_TRY(require_json(message_json, "channel message"));
  return receive_script(
      fmt::format("{{\"kind\":\"channel\",\"id\":{},\"index\":{},\"message\":{}}}", channel_id, index, message_json));
}

std::string channel_end_script(std::uint64_t channel_id, std::uint64_t index) {
  return receive_script(fmt::format("{{\"kind\":\"channel\",\"id\":{},\"index\":{},\"end\":true}}", channel_id, index));
}

shared::Result<std::uint64_t> parse_channel_reference(const nlohmann::json& reference) {
  if (reference.is_object() && reference.size() == 1) {
    const auto id = reference.find("$channel");
    // Parsed JSON holds a non-negative integer as unsigned, a built value as signed.
    if (id != reference.end() && id->is_number_integer() &&
        (id->is_number_unsigned() || id->get<std::int64_t>() >= 0)) {
      return id->get<std::uint64_t>();
    }
  }
  return std::unexpected(DomainError::validation("expected a channel reference of the form {\"$channel\": id}"));
}

std::string bootstrap_script(bool automation) {
  return fmt::format(R"JS((() => {{
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.{0};
  if (!handler || window.__QUORVELLIN_SHELL__) return;
  const post = handler.postMessage.bind(handler);
  Object.defineProperty(window, "__QUORVELLIN_SHELL__", {{
    value: Object.freeze({{ version: 1, automation: {1}, postMessage: (text) => post(String(text)) }}),
    enumerable: false, configurable: false, writable: false,
  }});
}})();)JS",
                     kScriptMessageHandlerName, automation ? "true" : "false");
}

}  // namespace qv::platform
