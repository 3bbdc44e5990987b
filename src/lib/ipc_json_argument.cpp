#include "lib/ipc_json_argument.hpp"

#include <limits>

#include <fmt/format.h>

#include "shared/domain/quoted_text.hpp"

namespace qv::lib::ipc {

std::string describe_json_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case nlohmann::json::value_t::string:
      return fmt::format("string {}", nlohmann::json(shared::quoted_prefix(value.get_ref<const std::string&>()))
                                          .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    case nlohmann::json::value_t::binary:
      return "byte array";
    case nlohmann::json::value_t::discarded:
      break;
  }
  return "unknown value";
}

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
