#pragma once

#include <string>
#include <string_view>

namespace qv::lib::ipc {

// The texts with which the dispatcher answers a call it could not hand to its
// handler. Callers match on their wording, so they are kept in one place.

// "invalid args `{key}` for command `{command}`: {failure}"
std::string invalid_args_message(std::string_view key, std::string_view command, std::string_view failure);
// "command {command} missing required key {key}"
std::string missing_required_key_message(std::string_view command, std::string_view key);
// "command {command} expected a value for key {key} but the IPC call used a bytes payload"
std::string bytes_payload_message(std::string_view command, std::string_view key);
// The answer of a command whose handler is not part of this build yet.
std::string command_not_available_message(std::string_view command);
// A state object the command needs was never registered with the shell.
std::string state_not_registered_message(std::string_view argument_name, std::string_view command);

}  // namespace qv::lib::ipc
