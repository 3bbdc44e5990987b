/*
 * Translates between bridge traffic and typed values, without touching a socket or a view itself.
 * Inbound, query strings become page keys and call addresses, and a request body becomes a
 * CallMessage once strict parsing and the shape checks pass. Outbound, JSON text is checked,
 * spliced unchanged into a wrapper object and packed into a length-prefixed frame whose first
 * letter tells its kind: m for a message, r for an answer, x for a refusal. The bootstrap script
 * is the page's half of the same format, so the frame layout and the script's reader must change
 * together.
 */
#include "platform/ipc/bridge_protocol.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "platform/security_policy.hpp"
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

// Puts the body's size in bytes, not characters, before it as ten zero-padded digits: the body m{}
// becomes 0000000003m{}. The page takes exactly ten bytes as the length, so a body must stay below
// 10^10 bytes.
std::string frame(std::string_view body) {
  return fmt::format("{:010}{}", body.size(), body);
}

// A page key: 1 to 64 lower-case hexadecimal digits.
bool is_page_key(std::string_view key) {
  return !key.empty() && key.size() <= 64 &&
         std::ranges::all_of(key, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Guards the splicing below: the text enters a wrapper object unescaped, so anything but one
// complete JSON value could change the wrapper's structure. accept builds no value, and the
// caller's text goes on byte for byte.
shared::Result<void> require_json(std::string_view text, std::string_view what) {
  if (!nlohmann::json::accept(text))
    return std::unexpected(DomainError::validation(fmt::format("{} is not valid JSON", what)));
  return {};
}

}  // namespace

namespace {

// Strict: a key given twice must not silently take its last value. A long
// list of byte values (a recording) is held as bytes.
shared::Result<CallMessage> call_message_from(std::expected<nlohmann::json, std::string> strict) {
  // The parser reports failures as text, so this prefix has to match its wording; otherwise a
  // repeated key would get the general message further down.
  if (!strict && strict.error().starts_with("duplicate key ")) {
    return std::unexpected(DomainError::validation(fmt::format("ipc message repeats a {}", strict.error())));
  }
  if (!strict && strict.error() == shared::kJsonNestingTooDeep) {
    return std::unexpected(DomainError::validation(fmt::format("ipc message is refused: {}", strict.error())));
  }
  // Other parse failures and valid JSON of another type, such as a list, share this refusal.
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
  // Missing and null arguments both become an empty object, so a message returned from here has
  // args set to an object.
  if (args == parsed.end() || args->is_null()) {
    message.args = nlohmann::json::object();
  } else if (args->is_object()) {
    // Moved, not copied, since the arguments can hold a whole recording.
    message.args = std::move(*args);
  } else {
    return std::unexpected(DomainError::validation("ipc message arguments must be a JSON object"));
  }
  return message;
}

}  // namespace

shared::Result<CallMessage> parse_call_message(std::string_view text) {
  return call_message_from(shared::parse_json_strict_with_byte_lists(text));
}

// The GTK bridge comes in here with the request body wrapped as a stream; both overloads share the
// same checks and messages.
shared::Result<CallMessage> parse_call_message(std::istream& text) {
  return call_message_from(shared::parse_json_strict_with_byte_lists(text));
}

// Doubled braces are fmt's escape for single ones: the result 5 gives {"ok":true,"value":5}. Empty
// text is not JSON, so a command without a value has to pass null.
shared::Result<std::string> resolve_envelope(std::string_view result_json) {
  QV_TRY(require_json(result_json, "command result"));
  return fmt::format("{{\"ok\":true,\"value\":{}}}", result_json);
}

// Fails only when the error is not JSON. The GTK responder then calls again with the failure's own
// message dumped as a JSON string, which passes the check.
shared::Result<std::string> reject_envelope(std::string_view error_json) {
  QV_TRY(require_json(error_json, "command error"));
  return fmt::format("{{\"ok\":false,\"error\":{}}}", error_json);
}

// Returns a quoted JSON string, ready for a responder's reject. Invalid UTF-8 in the name is
// replaced because dump throws on it by default.
std::string command_not_found_error(std::string_view command) {
  return nlohmann::json(fmt::format("Command {} not found", shared::quoted_prefix(command)))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The event name is plain text and is quoted here, while the payload is already JSON and goes in
// as it stands.
shared::Result<std::string> event_message(std::string_view event, std::string_view payload_json) {
  QV_TRY(require_json(payload_json, "event payload"));
  return fmt::format("{{\"kind\":\"event\",\"event\":{},\"payload\":{}}}", js_string_literal(event), payload_json);
}

// The caller owns the index and should advance it only on success, as GtkIpcChannel does, so that
// a refused message leaves no gap in the numbering.
shared::Result<std::string> channel_message(std::uint64_t channel_id, std::uint64_t index,
                                            std::string_view message_json) {
  QV_TRY(require_json(message_json, "channel message"));
  return fmt::format("{{\"kind\":\"channel\",\"id\":{},\"index\":{},\"message\":{}}}", channel_id, index, message_json);
}

// The index is one past the last message: 3 after messages 0, 1 and 2, or 0 if none was sent.
std::string channel_end_message(std::uint64_t channel_id, std::uint64_t index) {
  return fmt::format("{{\"kind\":\"channel\",\"id\":{},\"index\":{},\"end\":true}}", channel_id, index);
}

std::string message_frame(std::string_view message) {
  return frame(fmt::format("m{}", message));
}

// The page splits at the first space, so the envelope may contain spaces itself. An r frame
// resolves the page's promise with the envelope text even when its ok is false; telling the two
// apart is left to the receiver of that text.
std::string answer_frame(std::uint64_t call_id, std::string_view envelope) {
  return frame(fmt::format("r{} {}", call_id, envelope));
}

// Rejects the page's promise with an Error carrying the reason, which is plain text and not JSON.
// The GTK bridge sends it for a call whose body did not parse and so reached no handler.
std::string refusal_frame(std::uint64_t call_id, std::string_view reason) {
  return frame(fmt::format("x{} {}", call_id, reason));
}

// The whole query has to be the key, so one followed by & and more is refused.
std::optional<std::string> parse_stream_query(std::string_view query) {
  if (!is_page_key(query)) return std::nullopt;
  return std::string(query);
}

std::optional<CallAddress> parse_call_query(std::string_view query) {
  const auto amp = query.find('&');
  if (amp == std::string_view::npos || !is_page_key(query.substr(0, amp))) return std::nullopt;
  const std::string_view id = query.substr(amp + 1);
  std::uint64_t value = 0;
  // For ab12&7 this reads 7. An unsigned from_chars accepts no sign or leading space, a value
  // beyond 64 bits sets error, and the end check below refuses leftovers such as 7&x.
  const auto [end, error] = std::from_chars(id.data(), id.data() + id.size(), value);
  if (id.empty() || error != std::errc() || end != id.data() + id.size()) return std::nullopt;
  return CallAddress{std::string(query.substr(0, amp)), value};
}

shared::Result<std::uint64_t> parse_channel_reference(const nlohmann::json& reference) {
  // Exactly one key is allowed: {"$channel": 3} gives 3, while an extra key, a fraction or a
  // negative id is refused.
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

// The script does nothing if the shell object already exists or the page lies outside the app
// origin. Otherwise it draws 16 random bytes as a 32-digit key, which is_page_key accepts, opens
// the stream under it and posts each call with that key and a running id from 1.
std::string bootstrap_script(bool automation) {
  // Chunks need not line up with frames, so need keeps the length of the frame being gathered, or
  // -1 before its ten digits are in. Text is decoded only from a complete body, which keeps
  // characters split across chunks intact. settle removes a call before acting on it, so a failed
  // fetch and a later frame cannot both settle it. Once the stream ends, waiting calls are
  // rejected and new ones fail at once.
  return fmt::format(R"JS((() => {{
  "use strict";
  if (window.__QUORVELLIN_SHELL__ || !location.href.startsWith("{0}/")) return;
  const key = Array.from(crypto.getRandomValues(new Uint8Array(16)), (b) => b.toString(16).padStart(2, "0")).join("");
  const pending = new Map();
  let next = 0;
  const settle = (id, act) => {{
    const call = pending.get(id);
    if (call) {{ pending.delete(id); act(call); }}
  }};
  const deliver = (text) => {{
    if (text[0] === "m") {{
      const receive = window.__QUORVELLIN_RECEIVE__;
      if (receive) receive(text.slice(1));
      return;
    }}
    const space = text.indexOf(" ");
    const id = Number(text.slice(1, space));
    const rest = text.slice(space + 1);
    if (text[0] === "r") settle(id, (call) => call.resolve(rest));
    else if (text[0] === "x") settle(id, (call) => call.reject(new Error(rest)));
  }};
  const read = async () => {{
    const response = await fetch("{0}{1}?" + key, {{ cache: "no-store" }});
    if (!response.ok || !response.body) throw new Error("the window shell's stream did not open");
    const reader = response.body.getReader();
    const decoder = new TextDecoder();
    const chunks = [];
    let size = 0;
    let need = -1;
    const take = (count) => {{
      const out = new Uint8Array(count);
      let filled = 0;
      while (filled < count) {{
        const chunk = chunks[0];
        const part = Math.min(chunk.length, count - filled);
        out.set(chunk.subarray(0, part), filled);
        filled += part;
        if (part === chunk.length) chunks.shift(); else chunks[0] = chunk.subarray(part);
      }}
      size -= count;
      return out;
    }};
    for (;;) {{
      const {{ value, done }} = await reader.read();
      if (done) break;
      chunks.push(value);
      size += value.length;
      for (;;) {{
        if (need < 0 && size >= 10) need = Number(decoder.decode(take(10)));
        if (need < 0 || size < need) break;
        const text = decoder.decode(take(need));
        need = -1;
        try {{ deliver(text); }} catch (error) {{ console.error("[ipc] a shell message failed", error); }}
      }}
    }}
  }};
  let closed = false;
  read().catch((error) => console.error("[ipc]", error)).finally(() => {{
    closed = true;
    for (const call of pending.values()) call.reject(new Error("the window shell closed the bridge"));
    pending.clear();
  }});
  const post = (text) => new Promise((resolve, reject) => {{
    // Nothing could answer a call made after the stream ended.
    if (closed) {{ reject(new Error("the window shell closed the bridge")); return; }}
    const id = ++next;
    pending.set(id, {{ resolve, reject }});
    fetch("{0}{2}?" + key + "&" + id, {{ method: "POST", body: String(text), cache: "no-store" }}).then(
      (response) => {{ if (!response.ok) settle(id, (call) => call.reject(new Error("ipc is not available to this page"))); }},
      (error) => settle(id, (call) => call.reject(error)));
  }});
  Object.defineProperty(window, "__QUORVELLIN_SHELL__", {{
    value: Object.freeze({{ version: 1, automation: {3}, postMessage: post }}),
    enumerable: false, configurable: false, writable: false,
  }});
}})();)JS",
                     kAppOrigin, kBridgeStreamPath, kBridgeCallPath, automation ? "true" : "false");
}

}  // namespace qv::platform
