#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv::lib::ipc {

// The longest text an argument of each kind may carry, checked when a call's
// arguments are decoded, before any handler sees them: a path as long as the
// system takes one, a name or an id at a few hundred bytes. An argument's
// kind follows from its key, at any depth of the arguments: "path" and keys
// ending in "Path" or "Root" (and "newFolder") are paths, "id", "ids" and keys
// ending in "Id" are ids, "name" and keys ending in "Name" are names.
inline constexpr std::size_t kMaxPathArgumentBytes = 4096;
inline constexpr std::size_t kMaxNameArgumentBytes = 512;
inline constexpr std::size_t kMaxIdArgumentBytes = 512;

// The refusal of the first argument longer than its kind allows, or none.
std::optional<std::string> oversized_argument_message(std::string_view command, const nlohmann::json& args);

}  // namespace qv::lib::ipc
