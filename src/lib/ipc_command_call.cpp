/*
 * Reads a call's arguments by key and sends its single answer. A failed lookup comes back as bare
 * text; read_param wraps it with the argument and command names, and run_command passes it to
 * reject. Both ways of answering share one flag, so whichever comes first wins.
 */
#include "lib/ipc_command_call.hpp"

namespace qv::lib::ipc {

std::expected<const nlohmann::json*, std::string> CommandCall::lookup(std::string_view key) const {
  if (!call_.args) return std::unexpected(bytes_payload_message(call_.command, key));
  if (!call_.args->is_object()) return nullptr;
  auto found = call_.args->find(key);
  if (found == call_.args->end()) return nullptr;
  // Points into the call's own arguments, so it is good only while this CommandCall lives.
  return &*found;
}

std::expected<std::shared_ptr<platform::IpcChannel>, std::string> CommandCall::open_channel(
    const nlohmann::json& reference) const {
  if (!call_.open_channel) return std::unexpected(std::string("this call cannot open a channel"));
  auto channel = call_.open_channel(reference);
  if (!channel) return std::unexpected(channel.error().message());
  // Success can still carry an empty pointer; refusing it here means a returned channel is never
  // null.
  if (!*channel) return std::unexpected(std::string("the shell gave no channel"));
  return std::move(*channel);
}

void CommandCall::resolve_json(std::string result_json) {
  if (answered_) return;
  // Set before the responder is looked at, so a call without one counts as answered too.
  answered_ = true;
  if (call_.responder) call_.responder->resolve(std::move(result_json));
}

void CommandCall::reject(std::string error_text) {
  if (answered_) return;
  answered_ = true;
  if (call_.responder) {
    // Invalid UTF-8 is replaced, as dump would otherwise throw and no answer would go out.
    call_.responder->reject(
        nlohmann::json(std::move(error_text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
}

std::expected<std::shared_ptr<platform::IpcChannel>, std::string> read_param(const CommandCall& call,
                                                                             const ChannelArg& param) {
  // The reference is looked at where it lies rather than read out as a copy.
  auto found = call.lookup(param.key);
  if (!found) return std::unexpected(invalid_args_message(param.key, call.command(), found.error()));
  if (*found == nullptr) {
    return std::unexpected(
        invalid_args_message(param.key, call.command(), missing_required_key_message(call.command(), param.key)));
  }
  auto channel = call.open_channel(**found);
  if (!channel) return std::unexpected(invalid_args_message(param.key, call.command(), channel.error()));
  return std::move(*channel);
}

}  // namespace qv::lib::ipc
