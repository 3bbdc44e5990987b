/*
 * Gives yaml-cpp nodes the scalar types of the YAML core schema and reads typed fields with
 * positioned error texts. yaml-cpp keeps scalars as text, so resolve_plain_scalar decides the type
 * by pattern, and the readers, the error descriptions and the emitter all rely on that one
 * decision. Callers check a mapping with expect_mapping before looking up its keys, then pass the
 * values to the typed readers. Writing uses the same rules in reverse to see when a string needs
 * quotes.
 */
#include "filesystem/infrastructure/yaml_core_schema.hpp"

#include <fmt/format.h>

#include <charconv>
#include <regex>
#include <set>

namespace qv::filesystem::yaml {

namespace {

// The whole text has to match, so "12px" is not taken for an integer.
bool matches(std::string_view text, const std::regex& pattern) {
  return std::regex_match(text.begin(), text.end(), pattern);
}

// yaml-cpp tags an untagged plain scalar "?" and a quoted one "!", which is how 5 and "5" are told
// apart.
bool is_plain(const YAML::Node& node) { return node.Tag() == "?"; }

// What the reader found, in the words of its type errors.
std::string describe(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return "unit value";
    case YAML::NodeType::Sequence:
      return "sequence";
    case YAML::NodeType::Map:
      return "map";
    case YAML::NodeType::Scalar:
      break;
  }
  const std::string& text = node.Scalar();
  // A quoted scalar is a string whatever it spells, so the type patterns are not consulted.
  if (!is_plain(node)) return fmt::format("string \"{}\"", text);
  switch (resolve_plain_scalar(text)) {
    case PlainScalarType::Null: return "unit value";
    case PlainScalarType::Bool: return fmt::format("boolean `{}`", text);
    case PlainScalarType::Int: return fmt::format("integer `{}`", text);
    case PlainScalarType::Float: return fmt::format("floating point `{}`", text);
    case PlainScalarType::String: break;
  }
  return fmt::format("string \"{}\"", text);
}

std::string invalid_type(const YAML::Node& node, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}{}", describe(node), expected, position_of(node));
}

// Parses the core schema's integer forms: decimal with an optional sign, 0o octal, 0x hexadecimal.
std::optional<long long> parse_core_int(std::string_view text, bool& overflow) {
  // Expects text that already matched the integer pattern. The prefix or sign is stripped first
  // because from_chars accepts neither "0x" nor "+" here: "0x1F" is parsed as "1F" in base 16 and
  // gives 31.
  overflow = false;
  int base = 10;
  bool negative = false;
  if (text.starts_with("0o")) {
    base = 8;
    text.remove_prefix(2);
  } else if (text.starts_with("0x")) {
    base = 16;
    text.remove_prefix(2);
  } else if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  unsigned long long magnitude = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  // The magnitude is limited to the largest long long before the sign is applied, so the cast and
  // the negation below cannot overflow.
  if (error == std::errc::result_out_of_range || (error == std::errc() && magnitude > 0x7fffffffffffffffULL)) {
    overflow = true;
    return std::nullopt;
  }
  // Leftover characters also mean failure, since from_chars stops quietly at the first one it
  // cannot use.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  const auto value = static_cast<long long>(magnitude);
  return negative ? -value : value;
}

}  // namespace

PlainScalarType resolve_plain_scalar(std::string_view text) {
  // The empty last alternative makes an empty plain scalar null. The patterns are static because
  // compiling a regex is costly.
  static const std::regex null_pattern("null|Null|NULL|~|");
  static const std::regex bool_pattern("true|True|TRUE|false|False|FALSE");
  static const std::regex int_pattern("[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+");
  static const std::regex float_pattern(
      "[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)");
  if (matches(text, null_pattern)) return PlainScalarType::Null;
  if (matches(text, bool_pattern)) return PlainScalarType::Bool;
  // Integers are tried before floats, as the float pattern matches "12" too; "1e3" and "5." fall
  // through to Float.
  if (matches(text, int_pattern)) return PlainScalarType::Int;
  if (matches(text, float_pattern)) return PlainScalarType::Float;
  return PlainScalarType::String;
}

std::string position_of(const YAML::Node& node) {
  // Checked before Mark is called, because yaml-cpp throws when an invalid node is asked for its
  // mark.
  if (!node.IsDefined()) return "";
  const YAML::Mark mark = node.Mark();
  if (mark.is_null()) return "";
  return fmt::format(" at line {} column {}", mark.line + 1, mark.column + 1);
}

ReadResult expect_mapping(const YAML::Node& node, std::string_view expected_what,
                          std::initializer_list<std::string_view> known_keys) {
  if (!node.IsMap()) return std::unexpected(invalid_type(node, expected_what));
  std::set<std::string, std::less<>> seen;
  for (const auto& pair : node) {
    // A sequence or mapping used as a key cannot equal a known name, so it is passed over like
    // other unknown keys.
    if (!pair.first.IsScalar()) continue;
    const std::string& key = pair.first.Scalar();
    bool known = false;
    for (std::string_view candidate : known_keys) known = known || candidate == key;
    if (!known) continue;
    // insert reports false for a key already seen; the position given is that of the repeated key,
    // not the first one.
    if (!seen.insert(key).second) {
      return std::unexpected(fmt::format("duplicate field `{}`{}", key, position_of(pair.first)));
    }
  }
  return {};
}

// Scans instead of indexing, so the mapping is never changed by a lookup. The first match wins,
// which is why duplicates have to be ruled out by expect_mapping beforehand.
YAML::Node find_key(const YAML::Node& mapping, std::string_view key) {
  for (const auto& pair : mapping) {
    if (pair.first.IsScalar() && pair.first.Scalar() == key) return pair.second;
  }
  return YAML::Node(YAML::NodeType::Undefined);
}

// A missing key has no position of its own, so the mapping's is given.
std::string missing_field(const YAML::Node& mapping, std::string_view key) {
  return fmt::format("missing field `{}`{}", key, position_of(mapping));
}

bool is_null(const YAML::Node& node) {
  if (!node.IsDefined() || node.IsNull()) return true;
  // Being plain matters: ~ is null, but a quoted "~" or "" is text.
  return node.IsScalar() && is_plain(node) && resolve_plain_scalar(node.Scalar()) == PlainScalarType::Null;
}

std::expected<std::string, std::string> read_string(const YAML::Node& node) {
  // Any scalar that is not null is text here: a display name "true" or "2024"
  // is what the user wrote, not a boolean or a number.
  if (!node.IsScalar() || is_null(node)) return std::unexpected(invalid_type(node, "a string"));
  return node.Scalar();
}

std::expected<std::string, std::string> read_required_string(const YAML::Node& mapping, std::string_view key) {
  const YAML::Node value = find_key(mapping, key);
  // Separates an absent key, "missing field", from one present without a value, which read_string
  // reports as an invalid type.
  if (!value.IsDefined()) return std::unexpected(missing_field(mapping, key));
  return read_string(value);
}

std::expected<std::uint32_t, std::string> read_u32(const YAML::Node& node) {
  // Quoted digits are refused as a string; decimal, octal and hexadecimal plain forms pass.
  if (!node.IsScalar() || !is_plain(node) || resolve_plain_scalar(node.Scalar()) != PlainScalarType::Int) {
    return std::unexpected(invalid_type(node, "u32"));
  }
  bool overflow = false;
  const auto value = parse_core_int(node.Scalar(), overflow);
  // Being an integer is not enough: -1 and 4294967296 both parse as long long yet fall outside 0
  // to 4294967295.
  if (!value || *value < 0 || *value > 0xffffffffLL) {
    return std::unexpected(
        fmt::format("invalid value: integer `{}`, expected u32{}", node.Scalar(), position_of(node)));
  }
  return static_cast<std::uint32_t>(*value);
}

std::expected<std::string, std::string> emit_scalar(std::string_view text) {
  const std::string value(text);
  YAML::Emitter plain;
  plain << value;
  if (!plain.good()) return std::unexpected(plain.GetLastError());
  std::string out = plain.c_str();
  // The emitter leaves scalars plain that the core schema would read as a
  // boolean, a number or null, and may choose a block form for multi-line text,
  // which does not fit inside a hand-laid mapping: quote both.
  const bool retyped = out == value && resolve_plain_scalar(value) != PlainScalarType::String;
  // For example, "2024" emitted plain would come back as an integer, so it is emitted again in
  // double quotes. Double quotes write a line break as an escape, keeping the result on one line.
  // If the emitter already added quotes, out differs from value and stays as it is.
  if (retyped || out.find('\n') != std::string::npos) {
    YAML::Emitter quoted;
    quoted << YAML::DoubleQuoted << value;
    if (!quoted.good()) return std::unexpected(quoted.GetLastError());
    out = quoted.c_str();
  }
  return out;
}

}  // namespace qv::filesystem::yaml
