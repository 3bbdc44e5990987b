#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "lib/ipc_json_argument.hpp"
#include "lib/ipc_messages.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/shell/ipc.hpp"

namespace qv::lib::ipc {

// One call being served: what the shell delivered plus the application handle.
// It reads argument values by key and answers the call once.
class CommandCall {
 public:
  CommandCall(platform::AppHandle& app, platform::IpcCall call) : app_(app), call_(std::move(call)) {}

  const std::string& command() const noexcept { return call_.command; }
  platform::AppHandle& app() const noexcept { return app_; }

  // The value under key: the value, a null pointer when the key is missing (or the
  // arguments are not an object), or the unwrapped failure of a bytes payload.
  std::expected<const nlohmann::json*, std::string> lookup(std::string_view key) const;

  // Turns a channel reference into a channel towards the calling web view.
  std::expected<std::shared_ptr<platform::IpcChannel>, std::string> open_channel(const nlohmann::json& reference) const;

  // Answers with JSON text, or with an error text sent as a JSON string. Only the
  // first answer counts.
  void resolve_json(std::string result_json);
  void reject(std::string error_text);
  bool answered() const noexcept { return answered_; }

 private:
  platform::AppHandle& app_;
  platform::IpcCall call_;
  bool answered_ = false;
};

// The kinds of handler parameters, in the order a command's table row lists them.

// A required JSON argument.
template <class T>
struct Arg {
  using value_type = T;
  std::string_view key;
};

// An optional JSON argument: a missing key and JSON null both give absent.
template <class T>
struct OptionalArg {
  using value_type = std::optional<T>;
  std::string_view key;
};

// A per-call streaming channel named by a channel reference under key.
struct ChannelArg {
  using value_type = std::shared_ptr<platform::IpcChannel>;
  std::string_view key;
};

// A registered state object, fetched by its type; name is the argument name used
// in the failure text.
template <class T>
struct State {
  using value_type = std::shared_ptr<T>;
  std::string_view name;
};

// The application handle.
struct App {
  using value_type = platform::AppHandle*;
};

template <class T>
std::expected<T, std::string> read_param(const CommandCall& call, const Arg<T>& param) {
  auto found = call.lookup(param.key);
  if (!found) return std::unexpected(invalid_args_message(param.key, call.command(), found.error()));
  if (*found == nullptr) {
    return std::unexpected(
        invalid_args_message(param.key, call.command(), missing_required_key_message(call.command(), param.key)));
  }
  auto value = JsonArgument<T>::read(**found);
  if (!value) return std::unexpected(invalid_args_message(param.key, call.command(), value.error()));
  return std::move(*value);
}

template <class T>
std::expected<std::optional<T>, std::string> read_param(const CommandCall& call, const OptionalArg<T>& param) {
  auto found = call.lookup(param.key);
  if (!found) return std::unexpected(invalid_args_message(param.key, call.command(), found.error()));
  if (*found == nullptr || (*found)->is_null()) return std::optional<T>();
  auto value = JsonArgument<T>::read(**found);
  if (!value) return std::unexpected(invalid_args_message(param.key, call.command(), value.error()));
  return std::optional<T>(std::move(*value));
}

std::expected<std::shared_ptr<platform::IpcChannel>, std::string> read_param(const CommandCall& call,
                                                                             const ChannelArg& param);

template <class T>
std::expected<std::shared_ptr<T>, std::string> read_param(const CommandCall& call, const State<T>& param) {
  auto object = call.app().state().template try_get<T>();
  if (!object) return std::unexpected(state_not_registered_message(param.name, call.command()));
  return object;
}

inline std::expected<platform::AppHandle*, std::string> read_param(const CommandCall& call, const App&) {
  return &call.app();
}

// What the handler receives for a read parameter: values as lvalues, state
// objects and the application handle by reference.
template <class T>
T& handler_argument(T& value) {
  return value;
}
template <class T>
T& handler_argument(std::shared_ptr<T>& object)
  requires(!std::is_same_v<T, platform::IpcChannel>)
{
  return *object;
}
inline platform::AppHandle& handler_argument(platform::AppHandle*& app) {
  return *app;
}

// The JSON text of a handler's value: records through their to_json, with the
// key order the record writes when it supports ordered JSON.
template <class T>
std::string reply_json(const T& value) {
  constexpr auto on_bad_text = nlohmann::json::error_handler_t::replace;
  if constexpr (std::is_constructible_v<nlohmann::ordered_json, const T&>) {
    return nlohmann::ordered_json(value).dump(-1, ' ', false, on_bad_text);
  } else {
    return nlohmann::json(value).dump(-1, ' ', false, on_bad_text);
  }
}

template <class T>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};

// Answers the call with a handler's outcome: its value as JSON (null for
// nothing) or its error text unchanged.
template <class R>
void answer(CommandCall& call, R&& outcome) {
  using Outcome = std::remove_cvref_t<R>;
  if constexpr (is_expected<Outcome>::value) {
    if (!outcome) {
      call.reject(std::string(std::forward<R>(outcome).error()));
      return;
    }
    if constexpr (std::is_void_v<typename Outcome::value_type>) {
      call.resolve_json("null");
    } else {
      call.resolve_json(reply_json(*outcome));
    }
  } else {
    call.resolve_json(reply_json(outcome));
  }
}

// Reads the parameters in order, stopping at the first that fails (which then
// answers the call), and calls the handler with them.
template <class Handler, class... Params>
void run_command(CommandCall& call, Handler&& handler, const Params&... params) {
  std::tuple<std::optional<typename Params::value_type>...> values;
  auto read_into = [&call](auto& slot, const auto& param) {
    auto value = read_param(call, param);
    if (!value) {
      call.reject(std::move(value).error());
      return false;
    }
    slot.emplace(std::move(*value));
    return true;
  };
  const bool all_read = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (read_into(std::get<I>(values), params) && ...);
  }(std::index_sequence_for<Params...>{});
  if (!all_read) return;
  using Outcome = decltype(handler(handler_argument(std::declval<typename Params::value_type&>())...));
  auto invoke = [&](auto&... slots) -> Outcome { return handler(handler_argument(*slots)...); };
  if constexpr (std::is_void_v<Outcome>) {
    std::apply(invoke, values);
    call.resolve_json("null");
  } else {
    answer(call, std::apply(invoke, values));
  }
}

}  // namespace qv::lib::ipc
