/*
 * Reads command arguments out of parsed JSON and throws ArgumentError with a finished failure text
 * at the first thing that does not fit. The free readers and the typed field readers share
 * file-local helpers, so the same wrong value gets the same text either way. An ArgumentFields
 * checks the shape of the record when it is made; each field reader then looks its key up through
 * find, by way of required or optional, and converts what it gets. It holds references to the JSON
 * value and to the spelling table, so both must outlive it.
 */
#include "shared/commands/argument_fields.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "shared/commands/json_value_description.hpp"
#include "shared/domain/quoted_text.hpp"

namespace qv::shared {

namespace {

using nlohmann::json;

std::string names_text(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names.front());
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string text = "one of ";
  for (std::size_t index = 0; index < names.size(); ++index) {
    if (index > 0) text += ", ";
    text += fmt::format("`{}`", names[index]);
  }
  return text;
}

std::string text_of(const json& value) {
  // The refusal throws, so the conversion below it runs only on a string. The other helpers count
  // on this in the same way.
  if (!value.is_string()) refuse_argument_type(value, "a string");
  return value.get<std::string>();
}

bool flag_of(const json& value) {
  if (!value.is_boolean()) refuse_argument_type(value, "a boolean");
  return value.get<bool>();
}

std::int64_t integer_of(const json& value, std::int64_t min, std::int64_t max) {
  // Built only when a refusal needs it. A full range reads "an integer", a min of 1 alone "an
  // integer of at least 1", and 1 with 50 "an integer from 1 to 50".
  const auto bounds = [&] {
    if (min == std::numeric_limits<std::int64_t>::min() && max == std::numeric_limits<std::int64_t>::max()) {
      return std::string("an integer");
    }
    if (max == std::numeric_limits<std::int64_t>::max()) return fmt::format("an integer of at least {}", min);
    return fmt::format("an integer from {} to {}", min, max);
  };
  std::int64_t number = 0;
  // This test must come first, because is_number_integer is true for unsigned numbers as well. The
  // JSON parser stores integers without a minus sign as unsigned.
  if (value.is_number_unsigned()) {
    const auto unsigned_number = value.get<std::uint64_t>();
    // Compared before the cast to a signed number: 9223372036854775808 would otherwise turn
    // negative and could pass as a small value.
    if (unsigned_number > static_cast<std::uint64_t>(max)) {
      refuse_argument(fmt::format("invalid value: {}, expected {}", describe_json_value(value), bounds()));
    }
    number = static_cast<std::int64_t>(unsigned_number);
  } else if (value.is_number_integer()) {
    number = value.get<std::int64_t>();
  } else {
    // A number written with a fraction lands here even when it is whole: 5.0 is refused as a wrong
    // type, not as a value out of bounds.
    refuse_argument_type(value, bounds());
  }
  // Checks the lower bound for both kinds of number: 0 with bounds 1 to 50 passes the unsigned
  // test above and is refused here.
  if (number < min || number > max) {
    refuse_argument(fmt::format("invalid value: {}, expected {}", describe_json_value(value), bounds()));
  }
  return number;
}

std::vector<std::string> texts_of(const json& value) {
  if (!value.is_array()) refuse_argument_type(value, "a sequence of strings");
  std::vector<std::string> items;
  items.reserve(value.size());
  // One item of another type refuses the whole list, and the text describes that item without its
  // position: 5 in the list gives "invalid type: integer `5`, expected a string".
  for (const auto& item : value) items.push_back(text_of(item));
  return items;
}

}  // namespace

std::string argument_text(const json& value) {
  return text_of(value);
}

bool argument_flag(const json& value) {
  return flag_of(value);
}

std::int64_t argument_integer(const json& value, std::int64_t min, std::int64_t max) {
  return integer_of(value, min, max);
}

std::vector<std::string> argument_texts(const json& value) {
  return texts_of(value);
}

void refuse_argument(std::string message) {
  throw ArgumentError(message);
}

void refuse_argument_type(const json& value, std::string_view expected) {
  refuse_argument(fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected));
}

std::string expected_names(std::initializer_list<std::string_view> names) {
  return names_text(std::span<const std::string_view>(names.begin(), names.size()));
}

ArgumentFields::ArgumentFields(const json& value, std::string_view record) : value_(value) {
  if (!value.is_object()) refuse_argument_type(value, record);
}

ArgumentFields::ArgumentFields(const json& value, std::string_view record,
                               std::initializer_list<std::string_view> fields)
    : ArgumentFields(value, record) {
  // Runs before any field is read, so an unknown key is reported ahead of a missing or mistyped
  // field.
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (std::find(fields.begin(), fields.end(), it.key()) == fields.end()) {
      refuse_argument(fmt::format("unknown field `{}`, expected {}", quoted_prefix(it.key()), expected_names(fields)));
    }
  }
}

ArgumentFields::ArgumentFields(const json& value, std::string_view record, std::span<const FieldSpellings> fields)
    : value_(value), spellings_(fields) {
  if (value.is_array()) {
    // A shorter array is accepted; the fields past its end count as missing. The limit also
    // matters to find, which relies on no array being longer than the table.
    if (value.size() > fields.size()) {
      refuse_argument(
          fmt::format("invalid length {}, expected {} with at most {} elements", value.size(), record, fields.size()));
    }
  } else if (!value.is_object()) {
    refuse_argument_type(value, record);
  }
}

// Returns null only for a missing field; a JSON null comes back as a pointer to that value. A
// field of the table is matched by its first spelling alone, so callers must ask for it by that
// name.
const json* ArgumentFields::find(std::string_view key) const {
  const auto spelling = std::ranges::find_if(spellings_, [&](FieldSpellings names) { return *names.begin() == key; });
  if (value_.is_array()) {
    // With two fields and an array of one element, the second field has index 1 and is missing. A
    // key outside the table gets the table's size as its index, which is never inside the array.
    const auto index = static_cast<std::size_t>(spelling - spellings_.begin());
    return index < value_.size() ? &value_[index] : nullptr;
  }
  // Also the path of every lookup in a record made without a spelling table.
  if (spelling == spellings_.end()) {
    const auto found = value_.find(key);
    return found == value_.end() ? nullptr : &*found;
  }
  // A field given twice is named by the first spelling found after its own name.
  const json* found = nullptr;
  std::string_view found_name;
  for (const std::string_view name : *spelling) {
    const auto it = value_.find(name);
    if (it == value_.end()) continue;
    // With spellings a, b and c for the key a, giving a and b names b, and giving b and c names b
    // too. A null under one spelling still counts as given.
    if (found != nullptr) refuse_argument(fmt::format("duplicate field `{}`", found_name == key ? name : found_name));
    found = &*it;
    found_name = name;
  }
  return found;
}

const json& ArgumentFields::required(std::string_view key) const {
  const auto* found = find(key);
  // Only absence is refused here. A null passes through, and the typed reader then refuses it as a
  // wrong type.
  if (found == nullptr) refuse_argument(fmt::format("missing field `{}`", key));
  return *found;
}

const json* ArgumentFields::optional(std::string_view key) const {
  const auto* found = find(key);
  if (found == nullptr || found->is_null()) return nullptr;
  return found;
}

const json* ArgumentFields::given(std::string_view key) const {
  return find(key);
}

std::string ArgumentFields::text(std::string_view key) const {
  return text_of(required(key));
}

std::optional<std::string> ArgumentFields::optional_text(std::string_view key) const {
  const auto* found = optional(key);
  if (found == nullptr) return std::nullopt;
  return text_of(*found);
}

bool ArgumentFields::flag(std::string_view key) const {
  return flag_of(required(key));
}

std::optional<bool> ArgumentFields::optional_flag(std::string_view key) const {
  const auto* found = optional(key);
  if (found == nullptr) return std::nullopt;
  return flag_of(*found);
}

std::int64_t ArgumentFields::integer(std::string_view key, std::int64_t min, std::int64_t max) const {
  return integer_of(required(key), min, max);
}

std::optional<std::int64_t> ArgumentFields::optional_integer(std::string_view key, std::int64_t min,
                                                             std::int64_t max) const {
  const auto* found = optional(key);
  if (found == nullptr) return std::nullopt;
  // The bounds apply only to a value that is given, so a caller's default for a missing one is not
  // checked here.
  return integer_of(*found, min, max);
}

std::vector<std::string> ArgumentFields::texts(std::string_view key) const {
  return texts_of(required(key));
}

std::optional<std::vector<std::string>> ArgumentFields::optional_texts(std::string_view key) const {
  const auto* found = optional(key);
  if (found == nullptr) return std::nullopt;
  return texts_of(*found);
}

double ArgumentFields::number(std::string_view key) const {
  const auto& value = required(key);
  if (!value.is_number()) refuse_argument_type(value, "f64");
  // Integers are accepted and converted, so one beyond 2^53 may be rounded: 9007199254740993 reads
  // as 9007199254740992.
  return value.get<double>();
}

// The position returned indexes the caller's own table, so names must be in the same order as its
// entries. The match is exact, case included, and the first of two equal names wins.
std::size_t ArgumentFields::choose_name(const json& value, std::span<const std::string_view> names) {
  if (!value.is_string()) refuse_argument_type(value, names_text(names));
  const auto& text = value.get_ref<const std::string&>();
  const auto found = std::ranges::find(names, text);
  if (found == names.end()) {
    refuse_argument(fmt::format("unknown variant `{}`, expected {}", quoted_prefix(text), names_text(names)));
  }
  return static_cast<std::size_t>(found - names.begin());
}

}  // namespace qv::shared
