#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::shared {

struct YamlMapEntry;

// Where a value stood in the text it was read from, counted from 1.
struct YamlMark {
  std::size_t line = 0;
  std::size_t column = 0;
  friend bool operator==(const YamlMark&, const YamlMark&) = default;
};

// One YAML value with YAML 1.2 core-schema typing: a plain `1` is an integer, a
// quoted "1" a string, `yes` a string, `~` null. Mappings keep the order of
// their entries. Scalars keep the text they were read from, so values the
// program does not interpret are written back as they were.
class YamlValue {
 public:
  enum class Kind { Null, Boolean, Integer, Float, String, Sequence, Mapping };

  YamlValue() = default;  // null
  static YamlValue null();
  static YamlValue boolean(bool value);
  static YamlValue integer(std::int64_t value);
  static YamlValue unsigned_integer(std::uint64_t value);
  static YamlValue floating(double value);
  static YamlValue string(std::string value);
  static YamlValue mapping();
  static YamlValue sequence();

  Kind kind() const noexcept { return kind_; }
  bool is_null() const noexcept { return kind_ == Kind::Null; }
  bool is_boolean() const noexcept { return kind_ == Kind::Boolean; }
  bool is_integer() const noexcept { return kind_ == Kind::Integer; }
  bool is_float() const noexcept { return kind_ == Kind::Float; }
  bool is_number() const noexcept { return is_integer() || is_float(); }
  bool is_string() const noexcept { return kind_ == Kind::String; }
  bool is_sequence() const noexcept { return kind_ == Kind::Sequence; }
  bool is_mapping() const noexcept { return kind_ == Kind::Mapping; }

  bool as_boolean() const noexcept { return boolean_; }
  // The string's value, or a scalar's text as written.
  const std::string& text() const noexcept { return text_; }
  // An integer that is not negative and fits 64 bits.
  std::optional<std::uint64_t> as_unsigned() const noexcept;
  // An integer or a float as a double.
  double as_double() const noexcept;

  const std::vector<YamlValue>& items() const noexcept { return items_; }
  void push_back(YamlValue item);

  const std::vector<YamlMapEntry>& entries() const noexcept { return entries_; }
  // The value under a string key, or null when the key is missing.
  const YamlValue* find(std::string_view key) const;
  // Replaces the value in place when the key is present, else appends the entry.
  void set(std::string_view key, YamlValue value);
  // Removes the entry and moves the mapping's last entry into its place.
  std::optional<YamlValue> take(std::string_view key);

  // The kind and the content, for "got {}" diagnostics: `string "a"`, `integer 5`.
  std::string describe() const;

  // The position of a value that was parsed; none for a value built in code.
  const std::optional<YamlMark>& mark() const noexcept { return mark_; }

  // Same kind and value (1 and 0x1 are equal; 1 and "1" are not); positions do not count.
  friend bool operator==(const YamlValue& a, const YamlValue& b);

 private:
  friend class YamlReader;
  friend class YamlWriter;

  Kind kind_ = Kind::Null;
  bool boolean_ = false;
  // Integers: the magnitude when it fits 64 bits, and the sign.
  std::optional<std::uint64_t> magnitude_;
  bool negative_ = false;
  double float_ = 0.0;
  std::string text_;
  // A tag outside the core schema ("!custom"), kept so that it is written back.
  std::string tag_;
  std::optional<YamlMark> mark_;
  std::vector<YamlValue> items_;
  std::vector<YamlMapEntry> entries_;
};

struct YamlMapEntry {
  YamlValue key;
  YamlValue value;
};

// Defined here, where a mapping's entry type is complete: copying or moving a
// value needs it.
inline YamlValue YamlValue::null() {
  return YamlValue();
}
inline void YamlValue::push_back(YamlValue item) {
  items_.push_back(std::move(item));
}

// What the parser does with a mapping that repeats a key.
enum class YamlRepeatedKeys {
  Refuse,
  // Every entry is kept in its place, for readers that report repeats of the
  // keys they know in their own words and ignore repeats of the others.
  Keep,
};

// Parses every document of the text (none for no text or only comments).
// Refuses documents nested or expanded beyond sane sizes. The error is the
// reason as text.
std::expected<std::vector<YamlValue>, std::string> parse_yaml_documents(std::string_view text,
                                                                        YamlRepeatedKeys repeated_keys);

// Parses one YAML document (no text or only comments is null). Refuses a mapping
// that repeats a key and more than one document.
std::expected<YamlValue, std::string> parse_yaml_document(std::string_view text);

// Writes the value as block-style YAML ending in a line break: nested mappings
// indented by two spaces, the items of a sequence that is a mapping's value at
// the key's own indentation ("key:\n- item"), empty collections as [] and {}.
// Strings that would read back as another kind, or that YAML 1.1 readers take
// for booleans, are quoted.
std::expected<std::string, std::string> emit_yaml_document(const YamlValue& value);

}  // namespace qv::shared
