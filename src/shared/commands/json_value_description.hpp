#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace qv::shared {

// What a JSON value is, for failure texts: "null", "boolean `true`",
// "integer `5`", "floating point `2.5`", "string \"abc\"", "sequence", "map".
// A string is quoted only by its first characters, so an error never echoes a
// large input back.
std::string describe_json_value(const nlohmann::json& value);

}  // namespace qv::shared
