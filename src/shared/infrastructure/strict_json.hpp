#pragma once

#include <expected>
#include <istream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shared/domain/quoted_text.hpp"

namespace qv::shared {

// The deepest nesting of arrays and objects any reader accepts. Copying,
// printing and comparing a parsed value recurse once per level, so input from
// outside must not choose the depth.
inline constexpr std::size_t kMaxJsonNesting = 256;
// The parse error for a document nested deeper than that.
inline constexpr std::string_view kJsonNestingTooDeep = "JSON nesting is deeper than 256 levels";

// Parses one JSON document. The error is the parser's reason as text; trailing
// text after the document and nesting deeper than kMaxJsonNesting are refused.
std::expected<nlohmann::json, std::string> parse_json(std::string_view text);
std::expected<nlohmann::ordered_json, std::string> parse_ordered_json(std::string_view text);

// Like parse_json, but also refuses an object that repeats a key.
std::expected<nlohmann::json, std::string> parse_json_strict(std::string_view text);
std::expected<nlohmann::ordered_json, std::string> parse_ordered_json_strict(std::string_view text);

// The fewest elements of an array that parse_json_strict_with_byte_lists holds as bytes.
inline constexpr std::size_t kMinByteListLength = 4096;

// Like parse_json_strict, but an array of at least kMinByteListLength
// elements, each an integer from 0 to 255, is held as one binary value (the
// bytes, no subtype) in place of an array: a recording the page sends as a
// list of byte values then costs a byte per element, not a value each. Readers
// of such a list take both forms.
std::expected<nlohmann::json, std::string> parse_json_strict_with_byte_lists(std::string_view text);
// The same read from a stream, for a body that should never be held as text
// beside its parsed value.
std::expected<nlohmann::json, std::string> parse_json_strict_with_byte_lists(std::istream& text);

}  // namespace qv::shared
