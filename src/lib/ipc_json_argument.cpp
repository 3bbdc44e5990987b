#include "lib/ipc_json_argument.hpp"

#include <limits>

#include <fmt/format.h>

#include "shared/commands/json_value_description.hpp"
#include "shared/domain/quoted_text.hpp"

namespace qv::lib::ipc {

using shared::describe_json_value;

std::string invalid_type_message(const nlohmann::json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected);
}

namespace {

std::string invalid_value_message(const nlohmann::json& value, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_json_value(value), expected);
}

}  // namespace

std::expected<std::string, std::string> JsonArgument<std::string>::read(const nlohmann::json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type_message(value, "a string"));
  return value.get<std::string>();
}

std::expected<bool, std::string> JsonArgument<bool>::read(const nlohmann::json& value) {
  if (!value.is_boolean()) return std::unexpected(invalid_type_message(value, "a boolean"));
  return value.get<bool>();
}

std::expected<std::int64_t, std::string> JsonArgument<std::int64_t>::read(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(invalid_value_message(value, "i64"));
    }
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::unexpected(invalid_type_message(value, "i64"));
}

std::expected<std::uint32_t, std::string> JsonArgument<std::uint32_t>::read(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(invalid_value_message(value, "u32"));
    }
    return static_cast<std::uint32_t>(number);
  }
  if (value.is_number_integer()) {
    // Parsed text keeps non-negative integers as unsigned; a value built in code may be signed.
    const auto number = value.get<std::int64_t>();
    if (number < 0 || number > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
      return std::unexpected(invalid_value_message(value, "u32"));
    }
    return static_cast<std::uint32_t>(number);
  }
  return std::unexpected(invalid_type_message(value, "u32"));
}

std::expected<std::vector<std::string>, std::string> JsonArgument<std::vector<std::string>>::read(
    const nlohmann::json& value) {
  if (!value.is_array()) return std::unexpected(invalid_type_message(value, "a sequence"));
  std::vector<std::string> items;
  items.reserve(value.size());
  for (const auto& item : value) {
    auto text = JsonArgument<std::string>::read(item);
    if (!text) return std::unexpected(std::move(text).error());
    items.push_back(std::move(*text));
  }
  return items;
}

}  // namespace qv::lib::ipc
