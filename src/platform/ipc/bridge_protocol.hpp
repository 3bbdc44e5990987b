#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shared/domain/result.hpp"

namespace qv::platform {

// The wire between the page and the shell. The page posts one JSON text per
// call, {"command": name, "args": object}; the shell settles it with an
// envelope, {"ok": true, "value": …} or {"ok": false, "error": …}; events and
// channel messages go into the page as one JSON text each through the page's
// receiver function.
//
// Both ways run over the program's own scheme, so that no script value is ever
// built in the window's process: the page posts a call to
// kBridgeCallPath?<page key>&<call id>, and reads everything the shell sends
// from one response that stays open, kBridgeStreamPath?<page key>. That
// response is a series of frames, each a ten-digit byte count and that many
// bytes: "m" and a message for the receiver, "r<id> " and the envelope that
// settles call id, or "x<id> " and the reason the shell refused call id.
// The page key, chosen by each page load, keeps the answers to calls of an
// earlier load of the page away from the next one.

inline constexpr std::string_view kBridgeCallPath = "/__bridge/call";
inline constexpr std::string_view kBridgeStreamPath = "/__bridge/stream";

struct CallMessage {
  std::string command;
  // Empty when the page sent no argument object (a raw payload).
  std::optional<nlohmann::json> args;
};

shared::Result<CallMessage> parse_call_message(std::string_view text);
// The same read from a stream, so that a large body is never held whole as
// text beside the value parsed from it.
shared::Result<CallMessage> parse_call_message(std::istream& text);

// Both take JSON text and fail when it is not one JSON value.
shared::Result<std::string> resolve_envelope(std::string_view result_json);
shared::Result<std::string> reject_envelope(std::string_view error_json);

// The answer of the shell to a name no handler knows: "Command {} not found".
std::string command_not_found_error(std::string_view command);

// The texts the page's receiver gets for one event or channel message.
shared::Result<std::string> event_message(std::string_view event, std::string_view payload_json);
shared::Result<std::string> channel_message(std::uint64_t channel_id, std::uint64_t index,
                                            std::string_view message_json);
std::string channel_end_message(std::uint64_t channel_id, std::uint64_t index);

// The frames of the shell's stream: a message for the receiver, the envelope
// that settles a call, the reason a call was refused.
std::string message_frame(std::string_view message);
std::string answer_frame(std::uint64_t call_id, std::string_view envelope);
std::string refusal_frame(std::uint64_t call_id, std::string_view reason);

// The page key of a stream request's query, or of a call request's query
// with its call id; nothing for any other query.
std::optional<std::string> parse_stream_query(std::string_view query);
struct CallAddress {
  std::string page_key;
  std::uint64_t call_id = 0;
};
std::optional<CallAddress> parse_call_query(std::string_view query);

// Reads a channel argument, {"$channel": id} with a non-negative integer id.
shared::Result<std::uint64_t> parse_channel_reference(const nlohmann::json& reference);

// The script injected into the program's own top-level page before its
// scripts run: it exposes the shell's object to the page, opens the stream and
// posts the calls.
std::string bootstrap_script(bool automation);

}  // namespace qv::platform
