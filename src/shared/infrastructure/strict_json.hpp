#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv::shared {

// Parses one JSON document. The error is the parser's reason as text; trailing
// text after the document is refused.
std::expected<nlohmann::json, std::string> parse_json(std::string_view text);
std::expected<nlohmann::ordered_json, std::string> parse_ordered_json(std::string_view text);

// Like parse_json, but also refuses an object that repeats a key.
std::expected<nlohmann::json, std::string> parse_json_strict(std::string_view text);
std::expected<nlohmann::ordered_json, std::string> parse_ordered_json_strict(std::string_view text);

}  // namespace qv::shared
