/*
 * Finds the first string in a call's arguments that is longer than its key allows, and words the
 * refusal. The walk covers the whole JSON value with an explicit stack: an object member gets its
 * kind from its own key, while array elements keep the key and kind of their array. Strings alone
 * are measured, in bytes, so numbers, booleans and nulls pass.
 */
#include "lib/ipc_argument_bounds.hpp"

#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "lib/ipc_messages.hpp"

namespace qv::lib::ipc {

namespace {

enum class ArgumentKind : std::uint8_t { Other, Path, Name, Id };

// Matching is case-sensitive: "filePath" is a path, but "filepath" falls to Other and has no
// limit.
ArgumentKind kind_of(std::string_view key) {
  if (key == "path" || key.ends_with("Path") || key.ends_with("Root") || key == "newFolder") {
    return ArgumentKind::Path;
  }
  if (key == "id" || key == "ids" || key.ends_with("Id") || key.ends_with("Ids")) return ArgumentKind::Id;
  if (key == "name" || key.ends_with("Name")) return ArgumentKind::Name;
  return ArgumentKind::Other;
}

std::optional<std::string> refusal(ArgumentKind kind, std::size_t size) {
  switch (kind) {
    case ArgumentKind::Path:
      // The limit itself is allowed: 4096 bytes pass, 4097 are refused.
      if (size > kMaxPathArgumentBytes) {
        return fmt::format("a path of at most {} bytes, got {} bytes", kMaxPathArgumentBytes, size);
      }
      break;
    case ArgumentKind::Name:
      if (size > kMaxNameArgumentBytes) {
        return fmt::format("a name of at most {} bytes, got {} bytes", kMaxNameArgumentBytes, size);
      }
      break;
    case ArgumentKind::Id:
      if (size > kMaxIdArgumentBytes) {
        return fmt::format("an id of at most {} bytes, got {} bytes", kMaxIdArgumentBytes, size);
      }
      break;
    case ArgumentKind::Other:
      break;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> oversized_argument_message(std::string_view command, const nlohmann::json& args) {
  struct Pending {
    const nlohmann::json* value;
    std::string_view key;
    ArgumentKind kind;
  };
  // Walked with a stack of its own: the arguments' depth is the caller's.
  std::vector<Pending> pending{{&args, std::string_view(), ArgumentKind::Other}};
  while (!pending.empty()) {
    // Copied out, since the pop and the pushes below would leave a reference dangling.
    const Pending next = pending.back();
    pending.pop_back();
    const nlohmann::json& value = *next.value;
    if (value.is_string()) {
      if (auto refused = refusal(next.kind, value.get_ref<const std::string&>().size())) {
        return invalid_args_message(next.key, command, *refused);
      }
    } else if (value.is_object()) {
      // The keys are the map's own strings, so the views pushed here stay valid for as long as
      // args does.
      for (const auto& [key, member] : value.get_ref<const nlohmann::json::object_t&>()) {
        pending.push_back({&member, key, kind_of(key)});
      }
    } else if (value.is_array()) {
      // With {"ids": ["a", "<600 bytes>"]} the second element is refused as an id under the key
      // "ids".
      for (const auto& element : value) pending.push_back({&element, next.key, next.kind});
    }
  }
  return std::nullopt;
}

}  // namespace qv::lib::ipc
