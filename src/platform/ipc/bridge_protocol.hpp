#pragma once

#include <cstdint>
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

inline constexpr std::string_view kScriptMessageHandlerName = "quorvellin";

struct CallMessage {
  std::string command;
  // Empty when the page sent no argument object (a raw payload).
  std::optional<nlohmann::json> args;
};

shared::Result<CallMessage> parse_call_message(std::string_view text);

// Both take JSON text and fail when it is not one JSON value.
shared::Result<std::string> resolve_envelope(std::string_view result_json);
shared::Result<std::string> reject_envelope(std::string_view error_json);

// The answer of the shell to a name no handler knows: "Command {} not found".
std::string command_not_found_error(std::string_view command);

// The scripts the shell evaluates in the page to deliver one event or channel
// message; the text goes in as a string literal, never as code.
shared::Result<std::string> event_script(std::string_view event, std::string_view payload_json);
shared::Result<std::string> channel_message_script(std::uint64_t channel_id, std::uint64_t index,
                                                   std::string_view message_json);
std::string channel_end_script(std::uint64_t channel_id, std::uint64_t index);

// Reads a channel argument, {"$channel": id} with a non-negative integer id.
shared::Result<std::uint64_t> parse_channel_reference(const nlohmann::json& reference);

// The script injected into the program's own top-level page before its
// scripts run: it exposes the shell's object to the page.
std::string bootstrap_script(bool automation);

}  // namespace qv::platform
