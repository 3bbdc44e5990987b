/*
 * Reads YAML text into YamlValue trees and writes such trees back as text. Reading first estimates
 * the nesting from the raw text, then lets yaml-cpp load it, and then converts the node tree,
 * giving plain scalars a type by their spelling. Writing lays out block collections by hand and
 * leaves scalars and flow collections to yaml-cpp's emitter. Both directions share the same
 * spelling rules, so that a string which looks like a number, a boolean or null is written in
 * quotes. The parse and emit functions return failures as text, including exceptions thrown by the
 * library.
 */
#include "shared/infrastructure/yaml_document.hpp"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

#include "shared/domain/decimal_text.hpp"
#include "shared/domain/result.hpp"

namespace qv::shared {

namespace {

// A tag with this prefix picks a scalar's type and is not stored in tag_; other explicit tags are
// stored.
constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";
constexpr size_t kMaxDepth = 128;
// Counted over the documents of one parse. An aliased node is converted again wherever it is
// referenced, so this also bounds what a few nested aliases can expand to.
constexpr size_t kMaxNodes = 200000;
constexpr size_t kDescribeLimit = 160;
constexpr std::string_view kTooDeep = "document is too deeply nested or too large";

bool is_null_text(std::string_view t) {
  return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL";
}
bool is_true_text(std::string_view t) {
  return t == "true" || t == "True" || t == "TRUE";
}
bool is_false_text(std::string_view t) {
  return t == "false" || t == "False" || t == "FALSE";
}

// Empty text fails, so a bare "0x" or "+" is not an integer.
bool all_of(std::string_view t, bool (*pred)(char)) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [&](char c) { return pred(c); });
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_octal(char c) {
  return c >= '0' && c <= '7';
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// [-+]?[0-9]+ | 0o[0-7]+ | 0x[0-9a-fA-F]+
bool is_int_text(std::string_view t) {
  // The prefixed forms take no sign: "-0x1F" loses its sign below, then fails on the x and ends up
  // a string.
  if (t.starts_with("0o")) return all_of(t.substr(2), is_octal);
  if (t.starts_with("0x")) return all_of(t.substr(2), is_hex);
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
  return all_of(t, is_digit);
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)? | [-+]?\.(inf|Inf|INF) | \.(nan|NaN|NAN)
bool is_float_text(std::string_view t) {
  if (t == ".nan" || t == ".NaN" || t == ".NAN") return true;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
  if (t == ".inf" || t == ".Inf" || t == ".INF") return true;
  size_t i = 0;
  size_t integer_digits = 0;
  while (i < t.size() && is_digit(t[i])) ++i, ++integer_digits;
  size_t fraction_digits = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && is_digit(t[i])) ++i, ++fraction_digits;
    if (integer_digits == 0 && fraction_digits == 0) return false;
  } else if (integer_digits == 0) {
    return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    const size_t exponent_start = i;
    while (i < t.size() && is_digit(t[i])) ++i;
    if (i == exponent_start) return false;
  }
  return i == t.size();
}

// Words that YAML 1.1 readers take for booleans; written quoted so that other
// tools reading the file see strings too.
bool is_yaml11_boolean_word(std::string_view t) {
  static constexpr std::string_view words[] = {"y",  "Y",  "yes", "Yes", "YES", "n",   "N",   "no",
                                               "No", "NO", "on",  "On",  "ON",  "off", "Off", "OFF"};
  return std::find(std::begin(words), std::end(words), t) != std::end(words);
}

std::string float_text(double value) {
  if (std::isnan(value)) return ".nan";
  if (std::isinf(value)) return value < 0 ? "-.inf" : ".inf";
  std::string text = format_decimal(value);
  // Text such as "3" would read back as an integer, so it becomes "3.0".
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

std::string limited(std::string text) {
  if (text.size() > kDescribeLimit) {
    text.resize(kDescribeLimit);
    text += "...";
  }
  return text;
}

// Quotes text for messages and descriptions only; the writer leaves quoting to yaml-cpp.
std::string double_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

// Renders a value on one line for messages, without its tags. A collection stops taking items once
// its text reaches kDescribeLimit; that text plus the closing bracket is then over the limit, so
// limited() cuts it and adds the dots.
std::string flow_text(const YamlValue& value) {
  switch (value.kind()) {
    case YamlValue::Kind::Null:
      return "null";
    case YamlValue::Kind::String:
      return double_quoted(value.text());
    case YamlValue::Kind::Sequence: {
      std::string out = "[";
      for (size_t i = 0; i < value.items().size() && out.size() < kDescribeLimit; ++i) {
        if (i) out += ", ";
        out += flow_text(value.items()[i]);
      }
      return out + "]";
    }
    case YamlValue::Kind::Mapping: {
      std::string out = "{";
      for (size_t i = 0; i < value.entries().size() && out.size() < kDescribeLimit; ++i) {
        if (i) out += ", ";
        out += flow_text(value.entries()[i].key) + ": " + flow_text(value.entries()[i].value);
      }
      return out + "}";
    }
    default:
      return value.text();
  }
}

}  // namespace

// Builds values from yaml-cpp's node tree, typing plain scalars by the core
// schema and checking mapping keys for repeats.
class YamlReader {
 public:
  explicit YamlReader(YamlRepeatedKeys repeated_keys) : repeated_keys_(repeated_keys) {}

  // Converts a node and its children, then stamps the value with its position. yaml-cpp counts
  // lines and columns from 0 and YamlMark from 1; a node without a position leaves mark_ as it
  // was.
  std::expected<YamlValue, std::string> convert(const YAML::Node& node, size_t depth) {
    auto value = convert_unmarked(node, depth);
    if (value) {
      const YAML::Mark mark = node.Mark();
      if (!mark.is_null()) {
        value->mark_ = YamlMark{static_cast<size_t>(mark.line) + 1, static_cast<size_t>(mark.column) + 1};
      }
    }
    return value;
  }

 private:
  std::expected<YamlValue, std::string> convert_unmarked(const YAML::Node& node, size_t depth) {
    if (depth > kMaxDepth || ++nodes_ > kMaxNodes) {
      return std::unexpected(std::string(kTooDeep));
    }
    YamlValue value;
    std::string tag = node.Tag();
    std::string core;
    // yaml-cpp reports "?" for an untagged plain scalar and "!" for an untagged quoted one;
    // neither counts as a tag here.
    if (tag.starts_with(kCoreTagPrefix)) {
      core = tag.substr(kCoreTagPrefix.size());
    } else if (tag != "?" && tag != "!" && !tag.empty()) {
      value.tag_ = tag;
    }
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        // An empty node tagged !!str is an empty string, not null.
        if (core == "str") return YamlValue::string("");
        return value;
      case YAML::NodeType::Sequence:
        value.kind_ = YamlValue::Kind::Sequence;
        for (const auto& item : node) {
          auto converted = convert(item, depth + 1);
          if (!converted) return converted;
          value.items_.push_back(std::move(*converted));
        }
        return value;
      case YAML::NodeType::Map:
        value.kind_ = YamlValue::Kind::Mapping;
        for (const auto& pair : node) {
          auto key = convert(pair.first, depth + 1);
          if (!key) return key;
          // Compares the key with those before it, so the work grows with the square of the
          // mapping's size. Equality goes by type and value: 1 and 0x1 repeat each other, 1 and
          // "1" do not. When repeats are allowed, the entries are kept side by side in document
          // order.
          for (const auto& existing : value.entries_) {
            if (repeated_keys_ == YamlRepeatedKeys::Refuse && existing.key == *key) {
              const auto mark = pair.first.Mark();
              return std::unexpected(fmt::format("duplicate mapping key {} at line {}, column {}", flow_text(*key),
                                                 mark.line + 1, mark.column + 1));
            }
          }
          auto mapped = convert(pair.second, depth + 1);
          if (!mapped) return mapped;
          value.entries_.push_back(YamlMapEntry{std::move(*key), std::move(*mapped)});
        }
        return value;
      case YAML::NodeType::Scalar:
        break;
    }
    const std::string& text = node.Scalar();
    // A plain scalar is typed by its text; a quoted or block scalar, or one with
    // a tag outside the core schema, is a string unless a core tag says otherwise.
    if (core.empty()) core = tag == "?" ? resolve_plain(text) : "str";
    // This fails only when an explicit core tag contradicts the text, as in !!int abc; a type
    // found by resolve_plain fits its text by construction.
    auto typed = scalar(core, text);
    if (!typed) {
      const auto mark = node.Mark();
      return std::unexpected(fmt::format("invalid !!{} value {} at line {}, column {}", core, double_quoted(text),
                                         mark.line + 1, mark.column + 1));
    }
    // scalar() built a new value, so the tag found above has to be carried over.
    typed->tag_ = std::move(value.tag_);
    return std::move(*typed);
  }

 public:
  // Names the core type of a plain scalar. Integers are tested before floats because the float
  // pattern also matches "12". The writer calls this too, to find strings that need quotes, so a
  // change here alters both reading and writing.
  static std::string resolve_plain(std::string_view text) {
    if (is_null_text(text)) return "null";
    if (is_true_text(text) || is_false_text(text)) return "bool";
    if (is_int_text(text)) return "int";
    if (is_float_text(text)) return "float";
    return "str";
  }

  static std::optional<YamlValue> scalar(std::string_view core, const std::string& text) {
    YamlValue value;
    // The original spelling stays with the value, so 0x1F is written back as 0x1F and not as 31.
    value.text_ = text;
    if (core == "null") {
      if (!is_null_text(text)) return std::nullopt;
      return value;
    }
    if (core == "bool") {
      if (!is_true_text(text) && !is_false_text(text)) return std::nullopt;
      value.kind_ = YamlValue::Kind::Boolean;
      value.boolean_ = is_true_text(text);
      return value;
    }
    if (core == "int") {
      if (!is_int_text(text)) return std::nullopt;
      value.kind_ = YamlValue::Kind::Integer;
      parse_integer(text, value);
      return value;
    }
    if (core == "float") {
      if (is_int_text(text) && !text.starts_with("0o") && !text.starts_with("0x")) {
        value.float_ = std::strtod(text.c_str(), nullptr);
      } else if (is_float_text(text)) {
        value.float_ = float_from_text(text);
      } else {
        return std::nullopt;
      }
      value.kind_ = YamlValue::Kind::Float;
      return value;
    }
    value.kind_ = YamlValue::Kind::String;
    return value;
  }

 private:
  // Expects text that is_int_text accepted, so there is at least one digit and text[0] exists.
  static void parse_integer(std::string_view text, YamlValue& value) {
    unsigned base = 10;
    if (text.starts_with("0o")) {
      base = 8;
      text.remove_prefix(2);
    } else if (text.starts_with("0x")) {
      base = 16;
      text.remove_prefix(2);
    } else if (text[0] == '-' || text[0] == '+') {
      value.negative_ = text[0] == '-';
      text.remove_prefix(1);
    }
    std::uint64_t magnitude = 0;
    long double approximate = 0;
    bool fits = true;
    for (char c : text) {
      // Setting bit 0x20 lowers a letter, so F and f both give 15.
      const unsigned digit = is_digit(c) ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10);
      approximate = approximate * base + digit;
      // Tests for overflow before multiplying. 18446744073709551615 still fits; ending it in 6
      // gives a prefix above (max - 6) / 10 and clears fits for good. magnitude_ then stays unset
      // and only text_ and the approximate float_ describe the number.
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / base) fits = false;
      if (fits) magnitude = magnitude * base + digit;
    }
    if (fits) value.magnitude_ = magnitude;
    // -0 drops its sign so that it equals 0 and as_unsigned() accepts it.
    if (magnitude == 0 && fits) value.negative_ = false;
    value.float_ = static_cast<double>(value.negative_ ? -approximate : approximate);
  }

  static double float_from_text(std::string_view text) {
    std::string_view body = text;
    const bool negative = !body.empty() && body[0] == '-';
    if (!body.empty() && (body[0] == '-' || body[0] == '+')) body.remove_prefix(1);
    if (body.starts_with(".n") || body.starts_with(".N")) return std::numeric_limits<double>::quiet_NaN();
    if (body.starts_with(".i") || body.starts_with(".I")) {
      return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    return std::strtod(std::string(text).c_str(), nullptr);
  }

  YamlRepeatedKeys repeated_keys_;
  size_t nodes_ = 0;
};

// Lays out the block structure itself, so that a sequence under a mapping key
// starts at the key's indentation, and leaves each scalar and each flow-style
// collection to yaml-cpp's emitter, which knows the quoting rules.
class YamlWriter {
 public:
  static std::expected<std::string, std::string> document(const YamlValue& value) {
    std::string out;
    if (!is_block(value)) {
      out = QV_TRY(inline_text(value));
      out += '\n';
      return out;
    }
    // A block root has no key or dash to carry its tag, so the tag gets a line of its own.
    if (!value.tag_.empty()) out += tag_text(value.tag_) + "\n";
    QV_TRY(block(out, value, 0));
    return out;
  }

 private:
  using Written = std::expected<void, std::string>;

  // A collection with entries is written in block style; everything else stays on one line.
  static bool is_block(const YamlValue& value) {
    return (value.kind_ == YamlValue::Kind::Mapping && !value.entries_.empty()) ||
           (value.kind_ == YamlValue::Kind::Sequence && !value.items_.empty());
  }

  // Spells a tag as write_tag does through the emitter: !x stays as it is, and x:y becomes !<x:y>.
  static std::string tag_text(const std::string& tag) { return tag.starts_with("!") ? tag : "!<" + tag + ">"; }

  // The lines of a block collection, each starting at the indentation.
  static Written block(std::string& out, const YamlValue& value, size_t indent) {
    const std::string pad(indent, ' ');
    if (value.kind_ == YamlValue::Kind::Sequence) {
      for (const auto& item : value.items_) {
        out += pad + "-";
        QV_TRY(after_dash(out, item, indent));
      }
      return {};
    }
    for (const auto& entry : value.entries_) {
      out += pad;
      if (entry.key.kind_ == YamlValue::Kind::Mapping || entry.key.kind_ == YamlValue::Kind::Sequence) {
        // A collection key is written in flow style behind an explicit "? ".
        out += "? " + QV_TRY(inline_text(entry.key)) + "\n" + pad + ":";
      } else {
        out += QV_TRY(inline_text(entry.key)) + ":";
      }
      QV_TRY(after_key(out, entry.value, indent));
    }
    return {};
  }

  // A mapping's value, after "key:" at the indentation.
  static Written after_key(std::string& out, const YamlValue& value, size_t indent) {
    if (!is_block(value)) {
      out += " " + QV_TRY(inline_text(value)) + "\n";
      return {};
    }
    const bool tagged = !value.tag_.empty();
    if (tagged) out += " " + tag_text(value.tag_);
    out += "\n";
    // An untagged sequence may sit at its key's column since its dashes cannot be taken for keys.
    // A mapping has to move in by two, or its keys would become siblings of this one.
    const bool same_column = value.kind_ == YamlValue::Kind::Sequence && !tagged;
    return block(out, value, same_column ? indent : indent + 2);
  }

  // A sequence's item, after "-" at the indentation; a block collection starts
  // on the dash's line and its further lines line up with its first.
  static Written after_dash(std::string& out, const YamlValue& value, size_t indent) {
    if (!is_block(value)) {
      out += " " + QV_TRY(inline_text(value)) + "\n";
      return {};
    }
    if (!value.tag_.empty()) {
      // On the dash's line the tag would attach to a mapping's first key instead of the mapping,
      // so the collection starts on the next line.
      out += " " + tag_text(value.tag_) + "\n";
      return block(out, value, indent + 2);
    }
    std::string nested;
    QV_TRY(block(nested, value, indent + 2));
    out += " ";
    // Drops the first line's padding, whose place the existing padding, dash and space take. At
    // indent 0, "  a: 1" and "  b: 2" become "- a: 1" and "  b: 2".
    out.append(nested, indent + 2);
    return {};
  }

  // A scalar or a collection in flow style, as one line.
  static std::expected<std::string, std::string> inline_text(const YamlValue& value) {
    YAML::Emitter out;
    out.SetSeqFormat(YAML::Flow);
    out.SetMapFormat(YAML::Flow);
    emit(out, value);
    if (!out.good()) return std::unexpected(out.GetLastError());
    std::string text = out.c_str();
    if (text.find('\n') != std::string::npos && value.kind_ == YamlValue::Kind::String) {
      // A block form of multi-line text would not fit on the key's line.
      YAML::Emitter quoted;
      if (!value.tag_.empty()) write_tag(quoted, value.tag_);
      quoted << YAML::DoubleQuoted << value.text_;
      if (!quoted.good()) return std::unexpected(quoted.GetLastError());
      text = quoted.c_str();
    }
    return text;
  }

  static void write_tag(YAML::Emitter& out, const std::string& tag) {
    if (tag.starts_with("!")) {
      out << YAML::LocalTag(tag.substr(1));
    } else {
      out << YAML::VerbatimTag(tag);
    }
  }

  static void emit(YAML::Emitter& out, const YamlValue& value) {
    // The emitter attaches a tag to the node written next, so it has to come first.
    if (!value.tag_.empty()) write_tag(out, value.tag_);
    switch (value.kind_) {
      case YamlValue::Kind::Null:
        out << YAML::Null;
        return;
      case YamlValue::Kind::Boolean:
      case YamlValue::Kind::Integer:
      case YamlValue::Kind::Float:
        // The text was read as this kind when plain, or was written by us.
        out << value.text_;
        return;
      case YamlValue::Kind::String:
        // Without quotes the string "12" would read back as an integer and an empty string as
        // null.
        if (YamlReader::resolve_plain(value.text_) != "str" || is_yaml11_boolean_word(value.text_)) {
          out << YAML::DoubleQuoted << value.text_;
        } else {
          out << value.text_;
        }
        return;
      case YamlValue::Kind::Sequence:
        out << YAML::BeginSeq;
        for (const auto& item : value.items_) emit(out, item);
        out << YAML::EndSeq;
        return;
      case YamlValue::Kind::Mapping:
        out << YAML::BeginMap;
        for (const auto& entry : value.entries_) {
          out << YAML::Key;
          emit(out, entry.key);
          out << YAML::Value;
          emit(out, entry.value);
        }
        out << YAML::EndMap;
        return;
    }
  }
};

// The factory functions for booleans and numbers fill text_ as well, because emit() writes those
// kinds from it.
YamlValue YamlValue::boolean(bool value) {
  YamlValue out;
  out.kind_ = Kind::Boolean;
  out.boolean_ = value;
  out.text_ = value ? "true" : "false";
  return out;
}

YamlValue YamlValue::integer(std::int64_t value) {
  YamlValue out;
  out.kind_ = Kind::Integer;
  out.negative_ = value < 0;
  // Subtracting in unsigned arithmetic also works for the smallest int64, -9223372036854775808,
  // whose magnitude has no int64 form.
  out.magnitude_ = value < 0 ? std::uint64_t(0) - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  out.float_ = static_cast<double>(value);
  out.text_ = std::to_string(value);
  return out;
}

YamlValue YamlValue::unsigned_integer(std::uint64_t value) {
  YamlValue out;
  out.kind_ = Kind::Integer;
  out.magnitude_ = value;
  out.float_ = static_cast<double>(value);
  out.text_ = std::to_string(value);
  return out;
}

YamlValue YamlValue::floating(double value) {
  YamlValue out;
  out.kind_ = Kind::Float;
  out.float_ = value;
  out.text_ = float_text(value);
  return out;
}

YamlValue YamlValue::string(std::string value) {
  YamlValue out;
  out.kind_ = Kind::String;
  out.text_ = std::move(value);
  return out;
}

YamlValue YamlValue::mapping() {
  YamlValue out;
  out.kind_ = Kind::Mapping;
  return out;
}

YamlValue YamlValue::sequence() {
  YamlValue out;
  out.kind_ = Kind::Sequence;
  return out;
}

// Empty for a negative number, for a value that is not an integer, and for an integer too large
// for 64 bits, which has no magnitude_.
std::optional<std::uint64_t> YamlValue::as_unsigned() const noexcept {
  if (kind_ != Kind::Integer || negative_) return std::nullopt;
  return magnitude_;
}

// Integers fill float_ too, so one too large for magnitude_ still gives an approximate number.
double YamlValue::as_double() const noexcept {
  return float_;
}

// Returns the first entry whose key is a string with this text; a key read as the integer 1 does
// not match "1". The pointer leads into entries_, so a later set() that adds an entry or a take()
// can leave it dangling.
const YamlValue* YamlValue::find(std::string_view key) const {
  for (const auto& entry : entries_) {
    if (entry.key.is_string() && entry.key.text_ == key) return &entry.value;
  }
  return nullptr;
}

// Replaces the first match in place, keeping its key and position, or appends a new entry. kind_
// is not changed, so this expects a mapping: on another kind the writer would ignore the entries.
void YamlValue::set(std::string_view key, YamlValue value) {
  for (auto& entry : entries_) {
    if (entry.key.is_string() && entry.key.text_ == key) {
      entry.value = std::move(value);
      return;
    }
  }
  entries_.push_back(YamlMapEntry{YamlValue::string(std::string(key)), std::move(value)});
}

std::optional<YamlValue> YamlValue::take(std::string_view key) {
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].key.is_string() && entries_[i].key.text_ == key) {
      YamlValue taken = std::move(entries_[i].value);
      // The last entry fills the gap, which saves shifting the rest but changes the order: taking
      // a from a, b, c leaves c, b. For the last entry itself there is nothing to move.
      if (i + 1 != entries_.size()) entries_[i] = std::move(entries_.back());
      entries_.pop_back();
      return taken;
    }
  }
  return std::nullopt;
}

std::string YamlValue::describe() const {
  switch (kind_) {
    case Kind::Null:
      return "null";
    case Kind::Boolean:
      return "boolean " + text_;
    case Kind::Integer:
      return "integer " + text_;
    case Kind::Float:
      return "float " + text_;
    case Kind::String:
      return "string " + limited(double_quoted(text_));
    case Kind::Sequence:
      return "sequence " + limited(flow_text(*this));
    case Kind::Mapping:
      return "mapping " + limited(flow_text(*this));
  }
  return "null";
}

// Compares kind, tag and content but not the source position. The reader uses this to find
// repeated keys.
bool operator==(const YamlValue& a, const YamlValue& b) {
  if (a.kind_ != b.kind_ || a.tag_ != b.tag_) return false;
  switch (a.kind_) {
    case YamlValue::Kind::Null:
      return true;
    case YamlValue::Kind::Boolean:
      return a.boolean_ == b.boolean_;
    case YamlValue::Kind::Integer:
      // Spelling does not matter while both fit 64 bits, so 0x10 equals 16. Beyond that only
      // identical text is equal.
      if (a.magnitude_ && b.magnitude_) return a.negative_ == b.negative_ && *a.magnitude_ == *b.magnitude_;
      return a.text_ == b.text_;
    case YamlValue::Kind::Float:
      // NaN is unequal to itself in C++, so without the second test a repeated .nan key would go
      // unnoticed.
      return a.float_ == b.float_ || (std::isnan(a.float_) && std::isnan(b.float_));
    case YamlValue::Kind::String:
      return a.text_ == b.text_;
    case YamlValue::Kind::Sequence:
      return a.items_ == b.items_;
    case YamlValue::Kind::Mapping:
      // Order counts: a, b does not equal b, a. Passing both ends makes different lengths unequal.
      return std::equal(
          a.entries_.begin(), a.entries_.end(), b.entries_.begin(), b.entries_.end(),
          [](const YamlMapEntry& x, const YamlMapEntry& y) { return x.key == y.key && x.value == y.value; });
  }
  return false;
}

namespace {

// Whether a YAML text may nest deeper than `limit`, judged without parsing it:
// yaml-cpp's parser recurses once per level and a deep enough text overflows
// the stack before any check of ours sees a node. The estimate is never below
// the real depth: twice the block levels (a sequence may sit at its key's
// indentation), the compact "- " / "? " entries and mapping values on the
// line, and the open flow collections.
bool may_nest_deeper_than(std::string_view text, std::size_t limit) {
  // NodeStart is where a new node may begin, Plain is the rest of a block line, and Flow is inside
  // brackets.
  enum class Mode { NodeStart, Plain, Flow };
  // Indentations of the open block levels, strictly increasing. This, flow, quote and
  // block_scalar_parent carry over from line to line.
  std::vector<std::size_t> block_indents;
  std::size_t flow = 0;
  char quote = 0;
  std::optional<std::size_t> block_scalar_parent;
  std::size_t position = 0;
  while (position < text.size()) {
    std::size_t end = text.find('\n', position);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(position, end - position);
    position = end + 1;
    const std::size_t indent = line.find_first_not_of(' ');
    if (block_scalar_parent) {
      // Blank lines and lines indented deeper than the block scalar's header are its text, so
      // brackets in them do not count. The first other line ends it and is scanned normally.
      if (indent == std::string_view::npos || indent > *block_scalar_parent) continue;
      block_scalar_parent.reset();
    }
    Mode mode = flow > 0 ? Mode::Flow : Mode::Plain;
    std::size_t on_line = 0;
    std::size_t i = 0;
    if (quote == 0 && flow == 0) {
      if (indent == std::string_view::npos || line[indent] == '#') continue;
      while (!block_indents.empty() && block_indents.back() > indent) block_indents.pop_back();
      if (block_indents.empty() || block_indents.back() < indent) block_indents.push_back(indent);
      mode = Mode::NodeStart;
      i = indent;
    }
    // For example, the line "k:" at the 64th indentation gives 2 * 64 + 1 = 129, which is over a
    // limit of 128.
    const auto too_deep = [&] { return 2 * block_indents.size() + on_line + flow > limit; };
    const auto separated = [&](std::size_t at) {
      return at + 1 >= line.size() || line[at + 1] == ' ' || line[at + 1] == '\t';
    };
    for (; i < line.size(); ++i) {
      const char c = line[i];
      if (quote != 0) {
        if (quote == '"' && c == '\\') {
          ++i;
        } else if (c == quote) {
          if (quote == '\'' && i + 1 < line.size() && line[i + 1] == '\'') {
            ++i;
          } else {
            quote = 0;
          }
        }
        continue;
      }
      if (c == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) break;
      if (mode == Mode::NodeStart) {
        if (c == ' ' || c == '\t') continue;
        if ((c == '-' || c == '?' || c == ':') && separated(i)) {
          ++on_line;
        } else if (c == '[' || c == '{') {
          ++flow;
          mode = Mode::Flow;
        } else if (c == '"' || c == '\'') {
          quote = c;
          mode = Mode::Plain;
        } else if (c == '|' || c == '>') {
          block_scalar_parent = indent == std::string_view::npos ? 0 : indent;
          break;
        } else if (c == '!' || c == '&' || c == '*') {
          while (i + 1 < line.size() && line[i + 1] != ' ') ++i;
        } else {
          mode = Mode::Plain;
        }
      } else if (mode == Mode::Plain) {
        if (c == ':' && separated(i)) {
          ++on_line;
          mode = Mode::NodeStart;
        }
      } else if (c == '[' || c == '{') {
        ++flow;
      } else if (c == ']' || c == '}') {
        // A stray closing bracket must not take flow below zero, where it would wrap to a huge
        // number.
        if (flow > 0 && --flow == 0) mode = Mode::Plain;
      } else if (c == '"' || c == '\'') {
        std::size_t before = i;
        while (before > 0 && line[before - 1] == ' ') --before;
        // In flow context a quote opens a string only at the line's start or after [, {, a comma,
        // : or ?. The apostrophe in [it's] is plain text; taking it as a quote would hide the
        // brackets after it.
        if (before == 0 || std::string_view("[{,:?").find(line[before - 1]) != std::string_view::npos) quote = c;
      }
      if (too_deep()) return true;
    }
    // A break leaves the loop before its own check, so the line's total is tested once more.
    if (too_deep()) return true;
  }
  return false;
}

}  // namespace

std::expected<std::vector<YamlValue>, std::string> parse_yaml_documents(std::string_view text,
                                                                        YamlRepeatedKeys repeated_keys) {
  // This has to come before LoadAll, whose recursion it guards.
  if (may_nest_deeper_than(text, kMaxDepth)) return std::unexpected(std::string(kTooDeep));
  try {
    const std::vector<YAML::Node> documents = YAML::LoadAll(std::string(text));
    std::vector<YamlValue> values;
    YamlReader reader(repeated_keys);
    for (const auto& document : documents) {
      auto value = reader.convert(document, 0);
      // An error in one document discards those already converted.
      if (!value) return std::unexpected(std::move(value).error());
      values.push_back(std::move(*value));
    }
    return values;
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

std::expected<YamlValue, std::string> parse_yaml_document(std::string_view text) {
  auto documents = parse_yaml_documents(text, YamlRepeatedKeys::Refuse);
  if (!documents) return std::unexpected(std::move(documents).error());
  // A text without documents gives a null value, not an error.
  if (documents->empty()) return YamlValue();
  if (documents->size() > 1) {
    return std::unexpected(fmt::format("expected a single YAML document, found {}", documents->size()));
  }
  return std::move(documents->front());
}

std::expected<std::string, std::string> emit_yaml_document(const YamlValue& value) {
  try {
    return YamlWriter::document(value);
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

}  // namespace qv::shared
