/*
 * Formats the fixed answer texts for calls that cannot be handed to their handler, placing the
 * command, key or state name into each pattern.
 */
#include "lib/ipc_messages.hpp"

#include <fmt/format.h>

namespace qv::lib::ipc {

// Key first, then command; the next two functions take them the other way round, and since all are
// string views a swap still compiles.
std::string invalid_args_message(std::string_view key, std::string_view command, std::string_view failure) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, failure);
}

std::string missing_required_key_message(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_message(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}

std::string command_not_available_message(std::string_view command) {
  return fmt::format("command `{}` is not available yet", command);
}

std::string state_not_registered_message(std::string_view argument_name, std::string_view command) {
  return fmt::format("state object `{}` needed by command `{}` is not registered", argument_name, command);
}

}  // namespace qv::lib::ipc
