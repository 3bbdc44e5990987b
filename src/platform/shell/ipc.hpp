#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shared/domain/result.hpp"

namespace qv::platform {

// A per-call channel back to the calling web view; messages arrive in the order sent.
class IpcChannel {
 public:
  virtual ~IpcChannel() = default;
  virtual shared::Result<void> send(std::string_view message_json) = 0;
};

// Answers one call exactly once; later answers are ignored.
class IpcResponder {
 public:
  virtual ~IpcResponder() = default;
  virtual void resolve(std::string result_json) = 0;
  virtual void reject(std::string error_json) = 0;
};

// One call from the page as the shell delivers it.
struct IpcCall {
  std::string command;
  // The arguments object; empty when the page sent a raw byte payload.
  std::optional<nlohmann::json> args;
  std::shared_ptr<IpcResponder> responder;
  // Turns the value of a channel argument ({"$channel": id} or the shell's own
  // form) into a channel towards the calling web view.
  std::function<shared::Result<std::shared_ptr<IpcChannel>>(const nlohmann::json& reference)> open_channel;
};

// The one command handler of the shell: returns false when it does not know the
// name (the shell then answers "Command {} not found"); otherwise it answers the
// call, now or later.
using IpcCommandHandler = std::function<bool(IpcCall call)>;

}  // namespace qv::platform
