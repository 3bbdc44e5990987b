#pragma once

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::shared {

// Why a command's argument could not be read. Every reader of a command's
// argument records throws this and only this; the dispatcher answers the call
// with its text, wrapped with the argument's key and the command's name.
class ArgumentError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

[[noreturn]] void refuse_argument(std::string message);
// "invalid type: {what the value is}, expected {expected}"
[[noreturn]] void refuse_argument_type(const nlohmann::json& value, std::string_view expected);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`": the accepted names for a failure text.
std::string expected_names(std::initializer_list<std::string_view> names);

// The readers of one argument value, with the texts of the field readers below.
std::string argument_text(const nlohmann::json& value);
bool argument_flag(const nlohmann::json& value);
std::int64_t argument_integer(const nlohmann::json& value, std::int64_t min = std::numeric_limits<std::int64_t>::min(),
                              std::int64_t max = std::numeric_limits<std::int64_t>::max());
std::vector<std::string> argument_texts(const nlohmann::json& value);

// One field of a record read under several spellings: the name it is written
// under first, then the older spellings still accepted.
using FieldSpellings = std::initializer_list<std::string_view>;

// The strict reader of one argument record, a JSON object. A missing required
// field is "missing field `key`"; a value of the wrong type (null included, for
// a required field) is "invalid type: …, expected …"; a number out of its
// bounds is "invalid value: …, expected …"; with a list of fields, any other
// key is "unknown field `key`, expected …". An optional field may be missing or
// null. Each failure throws ArgumentError.
class ArgumentFields {
 public:
  // Any key beyond the ones read is ignored. record names the record in the
  // failure for a value that is not an object ("struct NoteListQueryDto").
  ArgumentFields(const nlohmann::json& value, std::string_view record);
  // Only the keys in fields are accepted.
  ArgumentFields(const nlohmann::json& value, std::string_view record, std::initializer_list<std::string_view> fields);
  // A record given as an object or as an array of its field values in the
  // order of fields. A field is looked up under each of its spellings and named
  // by its first; one given under two spellings is "duplicate field `spelling`",
  // an array longer than fields is "invalid length n, expected {record} with at
  // most m elements". Keys of no field are ignored.
  ArgumentFields(const nlohmann::json& value, std::string_view record, std::span<const FieldSpellings> fields);

  std::string text(std::string_view key) const;
  std::optional<std::string> optional_text(std::string_view key) const;
  bool flag(std::string_view key) const;
  std::optional<bool> optional_flag(std::string_view key) const;
  // A JSON integer from min to max; a fraction is refused.
  std::int64_t integer(std::string_view key, std::int64_t min = std::numeric_limits<std::int64_t>::min(),
                       std::int64_t max = std::numeric_limits<std::int64_t>::max()) const;
  std::optional<std::int64_t> optional_integer(std::string_view key,
                                               std::int64_t min = std::numeric_limits<std::int64_t>::min(),
                                               std::int64_t max = std::numeric_limits<std::int64_t>::max()) const;
  std::vector<std::string> texts(std::string_view key) const;
  std::optional<std::vector<std::string>> optional_texts(std::string_view key) const;
  // Any JSON number, "invalid type: …, expected f64" otherwise.
  double number(std::string_view key) const;

  // One of the named texts, as its value.
  template <class T>
  T choice(std::string_view key, std::initializer_list<std::pair<std::string_view, T>> variants) const {
    return choose(required(key), variants);
  }
  template <class T>
  std::optional<T> optional_choice(std::string_view key,
                                   std::initializer_list<std::pair<std::string_view, T>> variants) const {
    const auto* found = optional(key);
    if (found == nullptr) return std::nullopt;
    return choose(*found, variants);
  }

  // A nested record, read by its own from_json (which throws ArgumentError).
  template <class T>
  T record(std::string_view key) const {
    return required(key).template get<T>();
  }
  template <class T>
  std::optional<T> optional_record(std::string_view key) const {
    const auto* found = optional(key);
    if (found == nullptr) return std::nullopt;
    return found->template get<T>();
  }

  // The raw value: required (null is a value here) or, when missing or null, none.
  const nlohmann::json& required(std::string_view key) const;
  const nlohmann::json* optional(std::string_view key) const;
  // The raw value when the field is given, null included; none when it is missing.
  const nlohmann::json* given(std::string_view key) const;

  // The value a variant names, or "unknown variant `x`, expected …".
  template <class T>
  static T choose(const nlohmann::json& value, std::initializer_list<std::pair<std::string_view, T>> variants) {
    std::vector<std::string_view> names;
    for (const auto& [name, variant] : variants) names.push_back(name);
    return std::data(variants)[choose_name(value, names)].second;
  }
  // The position in names of the text the value holds, with the texts of choose.
  static std::size_t choose_name(const nlohmann::json& value, std::span<const std::string_view> names);
  // The value of the entry whose text the value holds, from a table of records
  // with `text` and `value`, with the texts of choose; an alias (an older text
  // read as its value too) is never named in them.
  template <class Entry>
  static auto choose_entry(const nlohmann::json& value, std::span<const Entry> entries,
                           std::span<const Entry> aliases = {}) {
    if (value.is_string()) {
      for (const auto& alias : aliases) {
        if (alias.text == value.template get_ref<const std::string&>()) return alias.value;
      }
    }
    std::vector<std::string_view> names;
    names.reserve(entries.size());
    for (const auto& entry : entries) names.push_back(entry.text);
    return entries[choose_name(value, names)].value;
  }

 private:
  const nlohmann::json* find(std::string_view key) const;

  const nlohmann::json& value_;
  std::span<const FieldSpellings> spellings_;
};

}  // namespace qv::shared
