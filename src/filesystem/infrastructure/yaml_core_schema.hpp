#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace qv::filesystem::yaml {

// How YAML 1.2's core schema types an untagged plain scalar.
enum class PlainScalarType { Null, Bool, Int, Float, String };
PlainScalarType resolve_plain_scalar(std::string_view text);

// Reading typed fields from a parsed node. Failures are the reader's texts
// ("invalid type: ...", "missing field `...`", "duplicate field `...`"), each
// followed by the node's position.
using ReadResult = std::expected<void, std::string>;

std::string position_of(const YAML::Node& node);
// A mapping node whose known keys each appear at most once; other keys are ignored.
ReadResult expect_mapping(const YAML::Node& node, std::string_view expected_what,
                          std::initializer_list<std::string_view> known_keys);
// The value of a key, or an undefined node when the key is missing.
YAML::Node find_key(const YAML::Node& mapping, std::string_view key);
std::string missing_field(const YAML::Node& mapping, std::string_view key);

bool is_null(const YAML::Node& node);
// The text of a key that must be present.
std::expected<std::string, std::string> read_required_string(const YAML::Node& mapping, std::string_view key);
std::expected<std::string, std::string> read_string(const YAML::Node& node);
std::expected<std::uint32_t, std::string> read_u32(const YAML::Node& node);

// A scalar as the YAML writer would emit it, quoted whenever the plain form
// would be read back as something other than the same text.
std::expected<std::string, std::string> emit_scalar(std::string_view text);

}  // namespace qv::filesystem::yaml
